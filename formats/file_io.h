#pragma once

#include <string>
#include <string_view>

namespace solvane {

// The messages of one file format. Each holds one "{}" that receives the
// caller's path unchanged.
struct FileMessages {
  std::string_view open_failure;
  // A read that fails after opening (reading) or a write, flush or rename that
  // fails after opening (writing).
  std::string_view transfer_failure;
};

// False for a path that holds a NUL: the system would take it only up to the
// NUL and open another file ("a.json\0x" as "a.json"), so such a path is
// refused with the open-failure message, never opened or created.
bool can_name_a_file(std::string_view path);

// Reads the whole regular file at `path` with one read sized by the file.
// Throws std::runtime_error with open_failure when it cannot be opened, with
// transfer_failure when it is not a regular file or the read comes up short.
std::string read_file(const std::string& path, const FileMessages& messages);

// Replaces the contents of `path` with `contents`. A regular or missing target
// is written to a new file in the same directory that is renamed over it only
// once everything is on disk, so a failed write leaves the previous file as it
// was (permission bits are kept); a device or pipe is written in place.
// Throws std::runtime_error with open_failure or transfer_failure.
void write_file(const std::string& path, std::string_view contents, const FileMessages& messages);

}  // namespace solvane
