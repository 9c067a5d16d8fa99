#include "formats/load_checkpoint.h"

#include <string_view>

namespace solvane {

SolvaneCheckpoint load_checkpoint(const std::string& path) {
  // The file is not opened or probed here: the reader the name picks reports
  // every failure, including a file of the other format.
  const std::string_view name(path);
  if (name.ends_with(".msgpack") || name.ends_with(".bin")) {
    return SolvaneCheckpoint::from_msgpack_file(path);
  }
  return SolvaneCheckpoint::from_json_file(path);
}

}  // namespace solvane
