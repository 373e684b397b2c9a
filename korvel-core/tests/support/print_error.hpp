#pragma once
// Lets GoogleTest show a remote error by its debug form in failure messages.

#include <ostream>

#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::error {
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }
}  // namespace korvel_core::remote::error
