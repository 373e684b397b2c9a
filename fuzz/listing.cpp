// Any body a server could send as a listing answer: the reader must either
// fail cleanly or return entries, and no unusable or repeated name may
// survive to the mount. The same bytes handed over in pieces, and read as
// they come, must come to the same.
#include "korvel_core/remote/quorvanta/listing.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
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

  auto listing = quorvanta::read_listing(body, "/fuzz/");
  if (listing) {
    std::set<std::string_view> seen;
    for (const auto& info : *listing) {
      if (!names::is_child(info.name) || !seen.insert(info.name).second) std::abort();
    }
  } else if (!listing.error().is<error::Api>()) {
    std::abort();
  }

  // Cut where the first byte says, read as it comes (nothing held back).
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  quorvanta::ListingFeed feed("/fuzz/", 0);
  feed.feed(body.substr(0, cut));
  feed.feed(body.substr(cut));
  auto fed = feed.finish();
  if (fed.has_value() != listing.has_value()) std::abort();
  if (fed ? *fed != *listing : fed.error().to_string() != listing.error().to_string()) std::abort();

  // The same bytes as a change event's data.
  (void)quorvanta::read_watch_message(body);
  return 0;
}
