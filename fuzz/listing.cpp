// Any body a server could send as a listing answer: the reader must either
// fail cleanly or return entries, and no unusable name may survive to the mount.
#include "korvel_core/remote/quorvanta/listing.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "korvel_core/remote/quorvanta/watch_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel_core::remote;
  static const bool quiet = [] {
    korvel_core::log::set_sink([](const korvel_core::log::Record&) {});
    return true;
  }();
  (void)quiet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto entries = quorvanta::unwrap_results(body);
  if (entries) {
    for (const auto& info : quorvanta::infos(std::move(entries).value(), "/fuzz/")) {
      if (!names::is_safe(info.name)) std::abort();
    }
  } else if (!entries.error().is<error::Api>()) {
    std::abort();
  }

  // The same bytes as a change event's data.
  (void)quorvanta::read_watch_message(body);
  return 0;
}
