// A client of a test server.

#include "support/client_of.hpp"

#include <stdexcept>

namespace korvel_test {

std::shared_ptr<const korvel_core::remote::Remote> client_of(const QuorvantaServer& server) {
  auto built = korvel_core::remote::RemoteBuilder(server.url(), "test-token", false).build();
  // A failed build throws with the builder's error text, so a broken fixture stops the test at
  // once.
  if (!built) throw std::runtime_error("cannot build the remote: " + built.error().to_string());
  // The Remote is moved into shared, const ownership.
  return std::make_shared<const korvel_core::remote::Remote>(std::move(*built));
}

}  // namespace korvel_test
