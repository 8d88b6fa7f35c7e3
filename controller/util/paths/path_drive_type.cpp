#include "controller/util/paths/path_drive_type.h"

#include <array>
#include <atomic>
#include <string_view>

#include "controller/util/paths/path_unit_search.h"
#include "platform/os/drives.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// One entry per drive letter: the answer in the low bits and a valid bit.
// Threads may race on an entry; they store the same answer.
constexpr uint32_t kCachedValid = 0x80000000;
using LetterCache = std::array<std::atomic<uint32_t>, 26>;

// The canonizer's answers may come from a user's token (a drive mapped only
// in that user's session); the tokenless answers keep a cache of their own,
// so that they never depend on whose path was canonized first.
LetterCache g_directoryLetters{};
LetterCache g_pathLetters{};

// Whether the text begins with "\\?\" or "\??\".
bool HasExtendedPrefix(std::u16string_view text) {
  return text.size() >= 4 && text[0] == u'\\' && (text[1] == u'\\' || text[1] == u'?') && text[2] == u'?' &&
         text[3] == u'\\';
}

int LetterIndex(char16_t letter) {
  if (letter >= u'A' && letter <= u'Z') {
    return letter - u'A';
  }
  if (letter >= u'a' && letter <= u'z') {
    return letter - u'a';
  }
  return -1;
}

uint32_t AskSystem(std::u16string_view directoryView, Os::HANDLE token) {
  const std::u16string directory(directoryView);
  uint32_t type = Os::GetDriveTypeW(directory.c_str());
  if (type == Os::DRIVE_NO_ROOT_DIR && token != nullptr && Os::SetThreadToken(nullptr, token) != 0) {
    type = Os::GetDriveTypeW(directory.c_str());
    Os::RevertToSelf();
  }
  return type;
}

// The path up to and with its last backslash, viewed in place.
std::optional<std::u16string_view> PathDriveTypeDirectoryOf(std::u16string_view text) {
  const size_t lastBackslash = FindLastUnit(text, u'\\');
  if (lastBackslash == std::u16string_view::npos) {
    return std::nullopt;
  }
  return text.substr(0, lastBackslash + 1);
}

}  // namespace

std::optional<std::u16string> GetDirectoryCopy(const char16_t* path) {
  if (path == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::u16string_view> directory = PathDriveTypeDirectoryOf(path);
  if (!directory) {
    return std::nullopt;
  }
  return std::u16string(*directory);
}

namespace {

// A cached answer needs no copy of the directory; only the system is handed one.
uint32_t DriveTypeThroughCache(std::u16string_view path, Os::HANDLE token, LetterCache& cache) {
  const std::optional<std::u16string_view> found = PathDriveTypeDirectoryOf(path);
  if (!found) {
    return Os::DRIVE_UNKNOWN;
  }
  const std::u16string_view withPrefix = *found;
  std::u16string_view directory = withPrefix;
  if (HasExtendedPrefix(directory)) {
    directory.remove_prefix(4);
  }
  // "UNC\" or two backslashes, unit by unit (a view's starts_with compares
  // in a loop).
  if ((directory.size() >= 4 && directory[0] == u'U' && directory[1] == u'N' && directory[2] == u'C' &&
       directory[3] == u'\\') ||
      (directory.size() >= 2 && directory[0] == u'\\' && directory[1] == u'\\')) {
    return Os::DRIVE_REMOTE;
  }
  const int letter =
      directory.size() >= 3 && directory[1] == u':' && directory[2] == u'\\' ? LetterIndex(directory[0]) : -1;
  if (letter >= 0) {
    std::atomic<uint32_t>& entry = cache[static_cast<size_t>(letter)];
    uint32_t cached = entry.load(std::memory_order_acquire);
    if ((cached & kCachedValid) == 0) {
      cached = kCachedValid | AskSystem(directory, token);
      entry.store(cached, std::memory_order_release);
    }
    const uint32_t type = cached & ~kCachedValid;
    if (type == Os::DRIVE_NO_ROOT_DIR) {
      entry.store(0, std::memory_order_release);  // asked again next time
      return type;
    }
    if (type != Os::DRIVE_UNKNOWN) {
      return type;
    }
  }
  return AskSystem(withPrefix, token);
}

}  // namespace

uint32_t GetDirectoryDriveType(const char16_t* path, Os::HANDLE token) {
  return path == nullptr ? Os::DRIVE_UNKNOWN : DriveTypeThroughCache(path, token, g_directoryLetters);
}

uint32_t GetDirectoryDriveType(std::u16string_view path, Os::HANDLE token) {
  return DriveTypeThroughCache(path.substr(0, UnitsBeforeNul(path)), token, g_directoryLetters);
}

uint32_t GetPathDriveType(const char16_t* path) {
  return path == nullptr ? Os::DRIVE_UNKNOWN : DriveTypeThroughCache(path, nullptr, g_pathLetters);
}

void ResetPathDriveTypeCacheForTesting() {
  for (LetterCache* cache : {&g_directoryLetters, &g_pathLetters}) {
    for (std::atomic<uint32_t>& entry : *cache) {
      entry.store(0, std::memory_order_release);
    }
  }
}

}  // namespace Vexo::Controller
