#include "formats/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/message.h"

namespace solvane {
namespace {

// Owns one open file descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now. False when the kernel reports an error, which may belong to
  // data written earlier.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::runtime_error failure(std::string_view text, const std::string& path) {
  return std::runtime_error(format_message(text, path));
}

// Loops because one write may take only part of the bytes (a signal, a limit
// of the file system, or more than one call can pass).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A new file beside the target, removed again unless it is kept.
class TemporaryFile {
 public:
  // `directory` ends in '/'. The name is unique in this process; a leftover
  // of another process with the same name is skipped.
  explicit TemporaryFile(const std::string& directory) {
    static std::atomic<unsigned> counter{0};
    const std::string stem = directory + ".checkpoint-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = stem + std::to_string(counter++) + ".tmp";
      // Owner-only until the target's permission bits are copied onto it.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = Descriptor(fd);
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) return;
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  bool is_open() const { return fd_.is_open(); }
  Descriptor& descriptor() { return fd_; }
  const std::string& path() const { return path_; }
  // After a successful rename the name belongs to the target.
  void keep() { path_.clear(); }

 private:
  Descriptor fd_{-1};
  std::string path_;
};

// Removes a target that this write created, if the write fails.
class CreatedTarget {
 public:
  CreatedTarget(const std::string& path, bool created) : path_(created ? &path : nullptr) {}
  CreatedTarget(const CreatedTarget&) = delete;
  CreatedTarget& operator=(const CreatedTarget&) = delete;
  ~CreatedTarget() {
    if (path_ != nullptr) ::unlink(path_->c_str());
  }
  void keep() { path_ = nullptr; }

 private:
  const std::string* path_;
};

enum class Replacement { kDone, kNoTemporaryFile, kFailed };

// Writes the bytes into a new file next to the target and renames it over
// the target once they are on disk. The rename is atomic, so the target holds
// either the old or the new contents, never a part of them.
Replacement replace_regular_file(const std::string& target_path, mode_t mode,
                                 std::string_view contents) {
  // Replacing the resolved name keeps a symbolic link pointing at the
  // checkpoint instead of turning the link into a file.
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(target_path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return Replacement::kFailed;
  const std::string final_path(resolved.get());
  TemporaryFile temporary(final_path.substr(0, final_path.rfind('/') + 1));
  if (!temporary.is_open()) return Replacement::kNoTemporaryFile;
  const int fd = temporary.descriptor().get();
  if (::fchmod(fd, mode & 07777) != 0 || !write_all(fd, contents) || ::fsync(fd) != 0 ||
      !temporary.descriptor().close() ||
      ::rename(temporary.path().c_str(), final_path.c_str()) != 0) {
    return Replacement::kFailed;
  }
  temporary.keep();
  return Replacement::kDone;
}

}  // namespace

bool can_name_a_file(std::string_view path) { return path.find('\0') == std::string_view::npos; }

std::string read_file(const std::string& path, const FileMessages& messages) {
  if (!can_name_a_file(path)) throw failure(messages.open_failure, path);
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) throw failure(messages.open_failure, path);
  // Only a regular file has a size to read; a directory opens but has no bytes.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw failure(messages.transfer_failure, path);
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // A file that shrank since fstat ends early: its size no longer holds.
    if (got <= 0) throw failure(messages.transfer_failure, path);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

void write_file(const std::string& path, std::string_view contents, const FileMessages& messages) {
  if (!can_name_a_file(path)) throw failure(messages.open_failure, path);
  // The target itself is opened first, without truncating it: the open fails
  // exactly where opening for writing fails (a missing directory, no
  // permission, a directory), and an existing checkpoint is not touched yet.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
    // A dangling symbolic link: its target is created, as a plain open would.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  }
  Descriptor target(fd);
  if (!target.is_open()) throw failure(messages.open_failure, path);
  CreatedTarget created_target(path, created);

  struct stat status {};
  if (::fstat(target.get(), &status) != 0) throw failure(messages.transfer_failure, path);
  if (!S_ISREG(status.st_mode)) {
    // Devices and pipes cannot be replaced; they take the bytes directly.
    if (!write_all(target.get(), contents) || !target.close()) {
      throw failure(messages.transfer_failure, path);
    }
    created_target.keep();
    return;
  }
  target.close();  // opened only to prove it can be written; nothing was written

  switch (replace_regular_file(path, status.st_mode, contents)) {
    case Replacement::kDone:
      created_target.keep();
      return;
    case Replacement::kNoTemporaryFile:
      // A directory that takes no new file refuses the write before it starts.
      throw failure(messages.open_failure, path);
    case Replacement::kFailed:
      break;
  }
  throw failure(messages.transfer_failure, path);
}

}  // namespace solvane
