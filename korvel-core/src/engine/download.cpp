// A running download's reader.

#include "korvel_core/engine/download.hpp"

#include <unistd.h>

namespace korvel_core::engine::download {

Reader::~Reader() {
  if (file_ >= 0) ::close(file_);
}

}  // namespace korvel_core::engine::download
