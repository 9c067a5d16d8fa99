/*
 * Checks what saving and loading checkpoints does to real files, holding JSON and MessagePack to
 * the same rules through one table of function pointers and messages. Cases write into a temporary
 * directory and then look at the raw bytes, the directory listing and the permission bits, not
 * just at the checkpoint read back. The listing reveals stray files left after a success or a
 * failure. Where a write fails over an existing checkpoint, the old bytes must still be there.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "checkpoint/checkpoint.h"
#include "checkpoint_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::example_checkpoint;
using testing::expect_same_checkpoint;
using testing::expect_throw_message;
using testing::read_bytes;
using testing::ScopedTempDir;
using testing::write_bytes;

// The two file formats side by side: whatever holds for files holds for both.
struct FileFormat {
  const char* name;
  const char* file_name;
  void (*write)(const SolvaneCheckpoint&, const std::string&);
  SolvaneCheckpoint (*read)(const std::string&);
  std::string (*serialise)(const SolvaneCheckpoint&);
  // The three messages are prefixes; the tests append the path they used to get the full expected
  // text.
  std::string open_for_reading_failure;
  std::string open_for_writing_failure;
  std::string write_failure;
};

// Lambdas without captures convert to plain function pointers, which lets member functions sit in
// the table; the two readers are static and can be named directly.
const FileFormat kFormats[] = {
    {"json", "checkpoint.json",
     [](const SolvaneCheckpoint& c, const std::string& path) { c.to_json_file(path); },
     &SolvaneCheckpoint::from_json_file,
     [](const SolvaneCheckpoint& c) { return c.to_json_string(); },
     "Failed to open checkpoint file: ", "Failed to open checkpoint file for writing: ",
     "Failed to write checkpoint file: "},
    {"msgpack", "checkpoint.msgpack",
     [](const SolvaneCheckpoint& c, const std::string& path) { c.to_msgpack_file(path); },
     &SolvaneCheckpoint::from_msgpack_file,
     [](const SolvaneCheckpoint& c) { return c.to_msgpack_bytes(); },
     "Failed to open msgpack file: ", "Failed to open msgpack file for writing: ",
     "Failed to write msgpack file: "},
};

// A set, because directory iteration has no specified order.
std::set<std::string> names_in(const ScopedTempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.dir())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t permission_bits(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. stat
  // follows symbolic links, so a link would report its target's bits.
  return status.st_mode & 07777;
}

// Differs from the example in shape, model count and id, so a replaced file is sure to have
// different bytes.
SolvaneCheckpoint other_checkpoint() {
  SolvaneCheckpoint checkpoint = testing::shaped_checkpoint(3, 4, 1);
  checkpoint.models[0].model_id = "other/model";
  return checkpoint;
}

TEST(CheckpointFiles, HoldExactlyTheSerialisedBytes) {
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    const ScopedTempDir dir;
    const std::string path = dir.path(format.file_name);
    // A longer file is replaced entirely, not overwritten in part.
    write_bytes(path, std::string(10000, 'x'));
    format.write(example_checkpoint(), path);
    EXPECT_EQ(read_bytes(path), format.serialise(example_checkpoint()));
    expect_same_checkpoint(format.read(path), example_checkpoint());
    // A single name in the directory shows that no helper file outlives a successful write.
    EXPECT_EQ(names_in(dir), std::set<std::string>{format.file_name});
  }
}

TEST(CheckpointFiles, OpenFailuresNameThePath) {
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    const ScopedTempDir dir;
    const std::string missing = dir.path("missing");
    const std::string in_missing_dir = dir.path("no-such-dir/") + format.file_name;
    expect_throw_message<std::runtime_error>([&] { format.read(missing); },
                                             format.open_for_reading_failure + missing);
    expect_throw_message<std::runtime_error>(
        [&] { format.write(example_checkpoint(), in_missing_dir); },
        format.open_for_writing_failure + in_missing_dir);
    // The directory itself as the target must fail as an opening error too, not as a later write
    // error.
    expect_throw_message<std::runtime_error>(
        [&] { format.write(example_checkpoint(), dir.dir().string()); },
        format.open_for_writing_failure + dir.dir().string());
    // Failed writes may neither create the missing directory nor leave anything beside it.
    EXPECT_TRUE(names_in(dir).empty());
  }
}

// The system would take such a path only up to the NUL: "ckpt\0x" must not
// read or replace the file "ckpt".
TEST(CheckpointFiles, PathsHoldingANulAreNeverOpened) {
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    const ScopedTempDir dir;
    const std::string existing = dir.path(format.file_name);
    format.write(example_checkpoint(), existing);
    const std::string before = read_bytes(existing);
    // The NUL is added by count because a string literal containing it would end there when
    // converted to std::string.
    const std::string with_nul = existing + std::string(1, '\0') + "x";
    // The message spells the NUL as the four characters \x00, so the text after it stays visible.
    const std::string shown = existing + "\\x00x";
    expect_throw_message<std::runtime_error>([&] { format.read(with_nul); },
                                             format.open_for_reading_failure + shown);
    // Writes a different checkpoint, so that replacing the existing file by mistake would change
    // its bytes.
    expect_throw_message<std::runtime_error>([&] { format.write(other_checkpoint(), with_nul); },
                                             format.open_for_writing_failure + shown);
    EXPECT_EQ(read_bytes(existing), before);
    EXPECT_EQ(names_in(dir), std::set<std::string>{format.file_name});
  }
}

TEST(CheckpointFiles, EmptyFilesAreFormatErrors) {
  const ScopedTempDir dir;
  const std::string path = dir.path("empty");
  write_bytes(path, "");
  // Only the start of the JSON message is compared, while the msgpack text below must match in
  // full.
  testing::expect_throw_prefix<nlohmann::json::parse_error>(
      [&] { SolvaneCheckpoint::from_json_file(path); },
      "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an "
      "empty input");
  expect_throw_message<msgpack::insufficient_bytes>(
      [&] { SolvaneCheckpoint::from_msgpack_file(path); }, "insufficient bytes");
}

TEST(CheckpointFiles, MsgpackReaderNeedsARegularFile) {
  const ScopedTempDir dir;
  const std::string path = dir.dir().string();
  // Linux lets a directory be opened for reading, and the expected message is accordingly about
  // reading, not opening.
  expect_throw_message<std::runtime_error>([&] { SolvaneCheckpoint::from_msgpack_file(path); },
                                           "Failed to read msgpack file: " + path);
}

TEST(CheckpointFiles, WriteToFullDeviceFails) {
  // /dev/full can be opened but refuses each write for lack of space, so the failure comes after
  // opening and carries write_failure.
  if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    expect_throw_message<std::runtime_error>(
        [&] { format.write(example_checkpoint(), "/dev/full"); },
        format.write_failure + "/dev/full");
  }
}

// A write that runs out of room must not take the previous checkpoint with
// it. A child process gets a small file-size limit; with SIGXFSZ ignored the
// write fails with EFBIG instead of killing it.
TEST(CheckpointFiles, WriteBeyondFileSizeLimitKeepsPreviousFile) {
  constexpr rlim_t kLimit = 8192;
  // The centers alone take 64 * 64 * 4 = 16384 bytes as raw floats, twice the limit.
  const SolvaneCheckpoint large = testing::shaped_checkpoint(64, 64, 2);
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    const ScopedTempDir dir;
    const std::string path = dir.path(format.file_name);
    format.write(example_checkpoint(), path);
    const std::string before = read_bytes(path);
    // The two sizes must lie on either side of the limit, or the child's write would not fail for
    // the reason under test.
    ASSERT_LT(before.size(), kLimit);
    ASSERT_GT(format.serialise(large).size(), kLimit);

    // The limit is set in a child because it applies to the whole process and would otherwise
    // hamper later tests. The child leaves through _exit on each path, so it runs no destructors,
    // not even that of dir, and does not return into the test runner.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{kLimit, kLimit};
      // Exit code 10 means that the limit could not be set, so the write was never tried.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      try {
        format.write(large, path);
        ::_exit(11);
      } catch (const std::runtime_error& e) {
        ::_exit(e.what() == format.write_failure + path ? 0 : 12);
      } catch (...) {
        ::_exit(13);
      }
    }
    int status = 0;
    // The file is inspected only after the child has ended; a child killed by a signal fails the
    // WIFEXITED check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 11: no error reported, 12: another message, 13: another exception type.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(names_in(dir), std::set<std::string>{format.file_name});
  }
}

TEST(CheckpointFiles, ReplacingKeepsPermissionBitsAndLinks) {
  // The umask can only be read by setting it, so it is put back at once. This happens before any
  // file is created, as files made in between would get wider permissions.
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    const ScopedTempDir dir;
    const std::string path = dir.path(format.file_name);
    format.write(example_checkpoint(), path);
    // A new file gets the usual default: with a umask of 022, 0666 becomes 0644.
    EXPECT_EQ(permission_bits(path), 0666 & ~umask_bits);

    // An existing file's mode must survive replacement, even where it differs from what a new file
    // would get.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    format.write(other_checkpoint(), path);
    EXPECT_EQ(permission_bits(path), 0640);
    EXPECT_EQ(read_bytes(path), format.serialise(other_checkpoint()));

    // Writing through a symbolic link replaces the file it points at.
    const std::string link = dir.path("link");
    // The target is a bare name, resolved relative to the directory holding the link.
    std::filesystem::create_symlink(format.file_name, link);
    format.write(example_checkpoint(), link);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_bytes(path), format.serialise(example_checkpoint()));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{format.file_name, "link"}));
  }
}

// The bytes exist before any file is opened: a record that cannot be
// serialised leaves the file system as it was.
TEST(CheckpointFiles, SerialisationFailureTouchesNothing) {
  SolvaneCheckpoint bad_text = example_checkpoint();
  // 0xC3 opens a two-byte UTF-8 character whose second byte is absent, so JSON cannot hold the
  // text.
  bad_text.embedding.model = "\xC3";
  SolvaneCheckpoint too_large = example_checkpoint();
  Matrix<float> shape_only;  // 2^32 bytes of floats, never allocated
  // 2^16 rows of 2^14 floats make 2^30 elements, or 2^32 bytes, one more than a uint32_t can
  // count. The data vector stays empty, so the size has to be refused from rows and cols before
  // any element is read.
  shape_only.rows = std::size_t{1} << 16;
  shape_only.cols = std::size_t{1} << 14;
  too_large.cluster_centers = std::move(shape_only);

  const ScopedTempDir dir;
  const std::string json_path = dir.path("checkpoint.json");
  const std::string msgpack_path = dir.path("checkpoint.msgpack");
  example_checkpoint().to_json_file(json_path);
  example_checkpoint().to_msgpack_file(msgpack_path);
  const std::string json_before = read_bytes(json_path);
  const std::string msgpack_before = read_bytes(msgpack_path);

  // Each failure is tried on an existing path and on a new one: the first must keep its bytes, the
  // second must not appear in the listing at the end.
  for (const std::string& path : {json_path, dir.path("new.json")}) {
    expect_throw_message<nlohmann::json::type_error>(
        [&] { bad_text.to_json_file(path); },
        "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3");
  }
  for (const std::string& path : {msgpack_path, dir.path("new.msgpack")}) {
    expect_throw_message<std::overflow_error>([&] { too_large.to_msgpack_file(path); },
                                              "Matrix data size exceeds uint32_t max for msgpack");
  }
  EXPECT_EQ(read_bytes(json_path), json_before);
  EXPECT_EQ(read_bytes(msgpack_path), msgpack_before);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"checkpoint.json", "checkpoint.msgpack"}));
}

}  // namespace
}  // namespace solvane
