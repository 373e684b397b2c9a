#pragma once
// A Remote that speaks to a test server with its token: what fixtures and
// benchmarks need once their server runs.

#include <memory>

#include "korvel_core/remote/remote.hpp"
#include "support/quorvanta_server.hpp"

namespace korvel_test {

// Throws when the server's address cannot make a client (a broken fixture).
std::shared_ptr<const korvel_core::remote::Remote> client_of(const QuorvantaServer& server);

}  // namespace korvel_test
