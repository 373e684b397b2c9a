#pragma once
// The engine's code names the asynchronous toolkit's runtime and clock by
// their short names, `runtime::` and `clock::`, as the engine's own.

#include "korvel_core/async/clock.hpp"
#include "korvel_core/async/runtime.hpp"

namespace korvel_core::engine {

namespace clock = async::clock;
namespace runtime = async::runtime;

}  // namespace korvel_core::engine
