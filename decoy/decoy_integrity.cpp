/*
 * Checks planted decoy files against the decoy text and rewrites the files that differ.
 * CheckDecoyFileIntegrity returns true when a file matches or when its state cannot be learnt. It
 * returns false when the file is missing, has the wrong size, cannot be read in full, differs or
 * throws. On tagged verbose checks it also keeps the file's attributes in DecoyAttributeRecords so
 * that changes can be traced. restoreDecoyFile repairs the parent folder from the directory entry
 * map and rewrites the file, trying once more after a delete. RestoreAllDecoyFilesProcessor runs
 * both over every listed directory under the planting lock.
 */
#include "decoy/decoy_integrity.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include "decoy/decoy_names.h"
#include "decoy/decoy_planting.h"
#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "decoy/restricted_impersonation.h"
#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"

namespace Vexo::Decoy {
namespace {

constexpr uint32_t kArchive = Os::FILE_ATTRIBUTE_ARCHIVE;

// Closes the stream on every exit, including the early returns and the exception path of the
// integrity check.
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// The stream's length, as a 64-bit offset: the C library's `long` position
// is 32 bits on the target, and a decoy grown past 2 GiB must still read as
// too big rather than as of unknown size.
std::optional<uint64_t> StreamSize(std::FILE* stream) {
#if defined(_WIN32)
  if (_fseeki64(stream, 0, SEEK_END) != 0) {
    return std::nullopt;
  }
  const int64_t end = _ftelli64(stream);
#else
  static_assert(sizeof(off_t) >= sizeof(int64_t), "file offsets must be 64 bits");
  if (fseeko(stream, 0, SEEK_END) != 0) {
    return std::nullopt;
  }
  const int64_t end = ftello(stream);
#endif
  return end < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(end));
}

// The size through the file's attributes, when it cannot be opened for reading.
std::optional<uint64_t> SizeWithoutReading(const std::u16string& path) {
  // Only attribute-read access is requested, so a file that cannot be opened for reading may still
  // report its size.
  Os::HANDLE handle =
      Os::CreateFileW(path.c_str(), Os::FILE_READ_ATTRIBUTES, Os::FILE_SHARE_READ | Os::FILE_SHARE_WRITE, nullptr,
                      Os::OPEN_EXISTING, Os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == Os::INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  Os::LARGE_INTEGER size{};
  const bool known = Os::GetFileSizeEx(handle, &size) != 0;
  Os::CloseHandle(handle);
  return known ? std::optional<uint64_t>(static_cast<uint64_t>(size.QuadPart)) : std::nullopt;
}

// Keeps the separator, so "C:\\a\\b.txt" gives "C:\\a\\", the form looked up in the entry map. A
// path with no separator gives an empty result.
std::string ParentWithSeparator(std::string_view path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool FolderExists(std::string folder) {
  // A bare drive such as "C:" gets its root separator, so that the drive's root is the folder
  // tested.
  if (folder.ends_with(':')) {
    folder += '\\';
  }
  return !folder.empty() && Os::GetFileAttributesW(WidenUtf8(folder).c_str()) != Os::INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::optional<uint32_t> DecoyAttributeRecords::Find(const std::u16string& path) const {
  std::lock_guard lock(m_lock);
  auto it = m_records.find(path);
  return it == m_records.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

std::optional<uint32_t> DecoyAttributeRecords::Update(const std::u16string& path, uint32_t attributes) {
  std::lock_guard lock(m_lock);
  auto it = m_records.find(path);
  if (it == m_records.end()) {
    // A first sighting with the archive attribute alone is not stored. Any other first value is
    // stored and reported as a change from archive, so the trace shows archive -> new value.
    if (attributes == kArchive) {
      return std::nullopt;
    }
    m_records.emplace(path, attributes);
    return kArchive;
  }
  // An unchanged value reports nothing, while a changed value is stored and the previous one is
  // returned.
  if (it->second == attributes) {
    return std::nullopt;
  }
  return std::exchange(it->second, attributes);
}

void DecoyAttributeRecords::Erase(const std::u16string& path) {
  std::lock_guard lock(m_lock);
  m_records.erase(path);
}

void DecoyAttributeRecords::Clear() {
  std::lock_guard lock(m_lock);
  m_records.clear();
}

size_t DecoyAttributeRecords::Size() const {
  std::lock_guard lock(m_lock);
  return m_records.size();
}

bool DecoyIntegrity::CheckDecoyFileIntegrity(std::u16string_view path, uint32_t tag, bool verbose) {
  const Os::TraceProvider& trace = DecoyTrace();
  // An empty path reads as intact, so no restore is attempted for it.
  if (path.empty()) {
    trace.Message(kTraceFiles, Os::kTraceLevelError, kMsgIntegrityFailed, "integrity check of an empty path");
    return true;
  }
  const std::u16string file(path);
  try {
    if (Os::GetFileAttributesW(file.c_str()) == Os::INVALID_FILE_ATTRIBUTES) {
      trace.Message(kTraceFiles, Os::kTraceLevelInformation, kMsgIntegrity, "{} is missing", file);
      return false;
    }
    Stream stream(Os::_wfopen(file.c_str(), u"rb"));
    std::optional<uint64_t> size;
    if (stream) {
      size = StreamSize(stream.get());
    }
    if (!size) {
      // Not opened, or its end not learnt: the size through its attributes.
      size = SizeWithoutReading(file);
    }
    // With no size from either route, the file is reported as intact and left untouched.
    if (!size) {
      trace.Message(kTraceFiles, Os::kTraceLevelInformation, kMsgIntegrity, "{}: size unknown, left alone", file);
      return true;
    }
    // The size test comes before the readability test, so a wrong size alone marks even an
    // unreadable file as damaged.
    if (*size != kDecoyText.size()) {
      if (tag != 0 && verbose) {
        trace.Message(kTraceFiles, Os::kTraceLevelVerbose, kMsgIntegrity, "[{}] {}: size {}", tag, file, *size);
      }
      return false;
    }
    // A file of the right size that cannot be read is reported as intact, because its content
    // cannot be compared.
    if (!stream) {
      trace.Message(kTraceFiles, Os::kTraceLevelInformation, kMsgIntegrity, "{}: cannot be read, left alone", file);
      return true;
    }
    std::array<char, kDecoyText.size()> content{};
    if (std::fseek(stream.get(), 0, SEEK_SET) != 0 ||
        std::fread(content.data(), 1, content.size(), stream.get()) != content.size()) {
      return false;
    }
    // Attribute records are kept only on tagged verbose checks. The restore pass uses tag 0 and
    // never touches them.
    if (tag != 0 && verbose) {
      const Os::DWORD attributes = Os::GetFileAttributesW(file.c_str());
      if (std::optional<uint32_t> previous = m_records.Update(file, attributes)) {
        trace.Message(kTraceFiles, Os::kTraceLevelVerbose, kMsgIntegrity, "[{}] {}: attributes {} -> {}", tag, file,
                      Os::Hex(*previous), Os::Hex(attributes));
      }
      trace.Message(kTraceFiles, Os::kTraceLevelVerbose, kMsgIntegrity, "[{}] {}: attributes {}, content {}", tag, file,
                    Os::Hex(attributes), std::string_view(content.data(), content.size()));
    }
    return std::memcmp(content.data(), kDecoyText.data(), content.size()) == 0;
  } catch (const std::exception& error) {
    trace.Message(kTraceFiles, Os::kTraceLevelError, kMsgIntegrityFailed, "integrity check of {}: {}", file,
                  *error.what() != '\0' ? error.what() : "Unknown exception");
    return false;
  }
}

bool DecoyIntegrity::restoreDecoyFile(std::string_view path) {
  const std::string directory = ParentWithSeparator(path);
  // A value of -1 marks a directory with no entry, and then no masks are applied to the folder or
  // the file.
  int32_t directoryMask = -1;
  int32_t fileMask = -1;
  const DecoyEntryMap list = m_directories.CopyDecoyEntryMap();
  if (auto it = list.find(directory); it != list.end()) {
    directoryMask = it->second.directoryMask;
    fileMask = it->second.fileMask;
  }
  const std::u16string parent = WidenUtf8(ParentOf(path));
  // A missing parent is recreated before the file is written. An existing parent with no entry
  // only loses its hidden attribute, and a listed parent gains any mask bits it lacks.
  if (GetPathAttributes(parent) == -1) {
    CreateDecoyDirectoryWithSddl(parent);
    if (directoryMask != -1) {
      AddPathAttributes(parent, directoryMask);
    }
  } else if (directoryMask == -1) {
    ClearHiddenAttribute(parent);
  } else if ((static_cast<uint32_t>(GetPathAttributes(parent)) & static_cast<uint32_t>(directoryMask)) !=
             static_cast<uint32_t>(directoryMask)) {
    AddPathAttributes(parent, directoryMask);
  }
  const std::u16string file = WidenUtf8(path);
  // A nonzero result means the write failed. The file is then made writable, deleted as the
  // restricted user, and written once more.
  if (WriteDecoyFile(path) != 0) {
    {
      // The impersonation object's lifetime ends with this inner block, before the second write.
      ImpersonateRestrictedUser impersonation;
      // A standard remove: a read-only file goes too.
      if (Os::GetFileAttributesW(file.c_str()) != Os::INVALID_FILE_ATTRIBUTES &&
          (!MakeFileWritable(file) || Os::DeleteFileW(file.c_str()) == 0)) {
        DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgRestoreFailed,
                             "DecoyFilesTech::restoreDecoyFile {}: deleting failed, error {}", path,
                             Os::GetLastError());
      }
    }
    if (WriteDecoyFile(path) != 0) {
      return false;
    }
  }
  if (fileMask != -1) {
    AddPathAttributes(file, fileMask);
  }
  // The record is dropped so that the next tagged check treats the rewritten file as a first
  // sighting.
  m_records.Erase(file);
  return true;
}

void DecoyIntegrity::RestoreAllDecoyFilesProcessor(const DecoyEntryMap& directories, const StopPoll& stopRequested) {
  // The lock is held for the whole pass, so PlantDecoysInDirectory waits until the pass ends or
  // stops.
  std::lock_guard plantingLock(m_plantingLock);
  for (const auto& [directory, entry] : directories) {
    // The base is two levels up from the directory key, so "C:\\base\\decoys\\" gives
    // "C:\\base\\decoys" and then "C:\\base".
    const std::string base = ParentOf(ParentOf(directory));
    if (!FolderExists(base)) {
      DecoyTrace().Message(kTraceFiles, Os::kTraceLevelInformation, kMsgBaseFolderGone,
                           "base folder {} is gone: {} dropped", base, directory);
      // The entry leaves the shared directory list. The map being iterated is the caller's
      // argument.
      m_directories.RemoveListEntry(directory);
      continue;
    }
    for (const auto extension : kDecoyExtensions) {
      // The stop is polled before each file, so a stop can end the pass in the middle of a
      // directory.
      if (stopRequested && stopRequested()) {
        return;
      }
      const std::string file = DecoyFilePath(directory, extension);
      try {
        // Tag 0 means no tracing and no attribute records. The result of restoreDecoyFile is not
        // checked.
        if (!CheckDecoyFileIntegrity(WidenUtf8(file), 0, false)) {
          restoreDecoyFile(file);
        }
      } catch (const std::exception& error) {
        DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgRestoreFailed,
                             "DecoyFilesTech::RestoreAllDecoyFilesProcessor {}: {}", file, error.what());
      }
    }
  }
}

}  // namespace Vexo::Decoy
