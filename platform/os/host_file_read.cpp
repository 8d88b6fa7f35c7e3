/*
 * ReadHostFile opens the path read-only and non-blocking, then runs fstat on that open descriptor
 * to check that it is a regular file no larger than the limit. It then reads until end of file
 * into a buffer that can never hold more than mostBytes + 1 bytes. The Descriptor closes the
 * descriptor on every return path. The result records why a file was refused, and `size` keeps the
 * size fstat reported.
 */
#include "platform/os/host_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace Vexo::Os {

namespace {

// Owns a descriptor and closes it once, on destruction; a negative value, meaning a failed open,
// is not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

HostFile ReadHostFile(const std::filesystem::path& path, uint64_t mostBytes) {
  HostFile file;
  // Not waiting for a writer when the path is a pipe: the type is checked on
  // what was opened, so nothing can swap the file in between.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only "does not exist" errors count as missing; anything else, such as a permission error, is
    // kFailed.
    file.result = errno == ENOENT || errno == ENOTDIR ? HostFileRead::kMissing : HostFileRead::kFailed;
    return file;
  }
  struct stat status = {};
  if (::fstat(fd.get(), &status) != 0) {
    file.result = HostFileRead::kFailed;
    return file;
  }
  if (!S_ISREG(status.st_mode)) {
    file.result = HostFileRead::kNotRegular;
    return file;
  }
  // A negative st_size is treated as 0.
  file.size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  if (file.size > mostBytes) {
    file.result = HostFileRead::kTooLarge;
    return file;
  }
  // One byte past the limit tells a file that grew meanwhile.
  const uint64_t room = std::min<uint64_t>(mostBytes, std::numeric_limits<size_t>::max() - 1) + 1;
  // With one spare byte, a file whose size is unchanged is read fully and the next read returns 0,
  // with no resize. For example, a 100-byte file gets a 101-byte buffer.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(file.size + 1, room)));
  size_t held = 0;
  for (;;) {
    if (held == bytes.size()) {
      // room is capped one below the largest size_t, so adding 1 cannot overflow.
      if (held >= room) break;
      // For example, with a reported size of 0 and a limit of 10000, the buffer goes from 1 to
      // 4098, then to 10001 bytes, where reading stops.
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{held} * 2 + 4096, room)));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + held, bytes.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file.result = HostFileRead::kFailed;
      return file;
    }
    if (got == 0) break;
    held += static_cast<size_t>(got);
  }
  // Having filled `room` means the file grew past the limit.
  if (held > mostBytes) {
    file.result = HostFileRead::kTooLarge;
    return file;
  }
  bytes.resize(held);
  file.bytes = std::move(bytes);
  file.result = HostFileRead::kRead;
  return file;
}

}  // namespace Vexo::Os
