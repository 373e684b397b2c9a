#pragma once
// A local file as an upload body, read from its start in chunks of at most
// 4096 bytes. Made anew for every upload attempt, so a retry reads the file
// again from the beginning.

#include <filesystem>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core {

inline constexpr std::size_t file_stream_chunk = 4096;

// Opens the file now (failing with the open error); a read error later
// arrives as an error chunk.
Expected<remote::stream::ByteStreamPtr, IoError> file_stream(const std::filesystem::path& file);

}  // namespace korvel_core
