/*
 * Creates, fills, empties and removes decoy directories on disk. FillDecoyDirectory is the core
 * path: it creates the directory with the decoy security descriptor, ORs in the directory
 * attributes, deletes the old files under restricted impersonation, and writes one decoy file per
 * extension that is not excluded. DecoyPlanter runs it over the shared decoy entry map, and
 * RemoveAllDecoyDirectories removes every listed directory while holding the shared planting lock.
 */
#include "decoy/decoy_planting.h"

#include <vector>

#include "decoy/decoy_names.h"
#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "decoy/restricted_impersonation.h"
#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/security.h"

namespace Vexo::Decoy {
namespace {

constexpr Os::DWORD kShareReadWrite = 0x3;

bool Exists(std::u16string_view path) {
  return Os::GetFileAttributesW(AddLongPathPrefix(path).c_str()) != Os::INVALID_FILE_ATTRIBUTES;
}

std::u16string WithoutFinalSeparator(std::u16string_view path) {
  std::u16string text(path);
  // Trailing separators are dropped except a drive root's: "C:\a\\" becomes "C:\a", while "C:\"
  // stays as it is.
  while (text.size() > 1 && text.back() == u'\\' && !text.ends_with(u":\\")) {
    text.pop_back();
  }
  return text;
}

// The parent folder, or nothing for a drive root or a bare name.
std::optional<std::u16string> ParentFolder(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  // A slash at position 0 is a path like "\a", which has no folder to create above it.
  if (slash == std::u16string_view::npos || slash == 0) {
    return std::nullopt;
  }
  std::u16string parent(path.substr(0, slash));
  // "C:\a" gives "C:", which is not created; "C:\a\b" gives "C:\a".
  if (parent.ends_with(u':')) {
    return std::nullopt;  // a drive root always exists
  }
  return parent;
}

}  // namespace

void CreateDecoyDirectory(std::u16string_view path, const Os::SECURITY_ATTRIBUTES* attributes) {
  const std::u16string directory = WithoutFinalSeparator(path);
  // An existing directory is left untouched, so its security and attributes are not replaced here.
  if (directory.empty() || Exists(directory)) {
    return;
  }
  // Ancestors are ordinary folders: they keep the default security.
  if (std::optional<std::u16string> parent = ParentFolder(directory)) {
    // The recursion creates the topmost missing ancestor first, so each CreateDirectoryW finds its
    // parent present.
    CreateDecoyDirectory(*parent, nullptr);
  }
  Os::CreateDirectoryW(AddLongPathPrefix(directory).c_str(), attributes);
}

void CreateDecoyDirectoryWithSddl(std::u16string_view path) {
  Os::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (Os::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDecoyDirectorySddl, Os::SDDL_REVISION_1, &descriptor,
                                                               nullptr) == 0) {
    DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgDescriptorFailed,
                         "decoy descriptor cannot be built, error {}: default security", Os::GetLastError());
    CreateDecoyDirectory(path, nullptr);
    return;
  }
  const Os::SECURITY_ATTRIBUTES attributes{sizeof(Os::SECURITY_ATTRIBUTES), descriptor, 0};
  CreateDecoyDirectory(path, &attributes);
  // The descriptor is only needed during the CreateDirectoryW calls, so it is freed once
  // CreateDecoyDirectory returns.
  Os::LocalFree(descriptor);
}

uint32_t WriteDecoyFile(std::string_view file) {
  const std::u16string path = WidenUtf8(file);
  // An existing file is opened with TRUNCATE_EXISTING and a missing one with CREATE_ALWAYS; either
  // way it ends up holding only the decoy text.
  const bool exists = Os::GetFileAttributesW(path.c_str()) != Os::INVALID_FILE_ATTRIBUTES;
  Os::HANDLE handle =
      Os::CreateFileW(path.c_str(), Os::GENERIC_READ | Os::GENERIC_WRITE, kShareReadWrite, nullptr,
                      exists ? Os::TRUNCATE_EXISTING : Os::CREATE_ALWAYS, Os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == Os::INVALID_HANDLE_VALUE) {
    return Os::GetLastError();
  }
  Os::DWORD written = 0;
  const bool wrote =
      Os::WriteFile(handle, kDecoyText.data(), static_cast<Os::DWORD>(kDecoyText.size()), &written, nullptr) != 0;
  // Read before CloseHandle, which may overwrite the thread's last error.
  const Os::DWORD error = Os::GetLastError();
  Os::CloseHandle(handle);
  if (!wrote) {
    return error;
  }
  return written == kDecoyText.size() ? 0 : kShortWrite;
}

int32_t GetPathAttributes(std::u16string_view path) {
  if (!Exists(path)) {
    // -1 doubles as the "no mask" value that AddPathAttributes and FillDecoyDirectory skip.
    return -1;
  }
  return static_cast<int32_t>(Os::GetFileAttributesW(AddLongPathPrefix(path).c_str()));
}

bool ClearHiddenAttribute(std::u16string_view path) {
  const std::u16string longPath = AddLongPathPrefix(path);
  const Os::DWORD attributes = Os::GetFileAttributesW(longPath.c_str());
  if (attributes == Os::INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  return Os::SetFileAttributesW(longPath.c_str(), attributes & ~Os::FILE_ATTRIBUTE_HIDDEN) != 0;
}

bool AddPathAttributes(std::u16string_view path, int32_t mask) {
  if (mask == -1) {
    return false;
  }
  const std::u16string longPath = AddLongPathPrefix(path);
  const Os::DWORD attributes = Os::GetFileAttributesW(longPath.c_str());
  if (attributes == Os::INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  return Os::SetFileAttributesW(longPath.c_str(), attributes | static_cast<Os::DWORD>(mask)) != 0;
}

bool MakeFileWritable(std::u16string_view path) {
  const std::u16string text(path);
  // Uses the path as given, without the long-path prefix, like the decoy file writes.
  const Os::DWORD attributes = Os::GetFileAttributesW(text.c_str());
  if (attributes == Os::INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  return Os::SetFileAttributesW(text.c_str(), attributes & ~Os::FILE_ATTRIBUTE_READONLY) != 0;
}

bool EmptyDecoyDirectory(std::string_view directory) {
  const std::u16string folder = WithoutFinalSeparator(WidenUtf8(directory));
  if (folder.empty()) {
    return false;
  }
  const Os::DWORD attributes = Os::GetFileAttributesW(folder.c_str());
  if (attributes == Os::INVALID_FILE_ATTRIBUTES || (attributes & Os::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  Os::WIN32_FIND_DATAW data{};
  Os::HANDLE find = Os::FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == Os::INVALID_HANDLE_VALUE) {
    DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgEmptyDirectoryFailed, "listing {} failed, error {}",
                         folder, Os::GetLastError());
    // A listing failure is traced but still reports the directory as emptied.
    return true;
  }
  // "." and ".." are directories, so they are skipped with every subdirectory; only files are
  // deleted.
  do {
    const std::u16string entry = folder + u"\\" + data.cFileName;
    const Os::DWORD entryAttributes = Os::GetFileAttributesW(entry.c_str());
    if (entryAttributes == Os::INVALID_FILE_ATTRIBUTES || (entryAttributes & Os::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    // Read-only is cleared first because DeleteFileW refuses read-only files; a failed delete is
    // traced and the loop goes on.
    MakeFileWritable(entry);
    if (Os::DeleteFileW(entry.c_str()) == 0) {
      DecoyTrace().Message(kTraceFiles, Os::kTraceLevelInformation, kMsgEmptyEntryFailed,
                           "deleting {} failed, error {}", entry, Os::GetLastError());
    }
  } while (Os::FindNextFileW(find, &data) != 0);
  Os::FindClose(find);
  return true;
}

bool FillDecoyDirectory(std::string_view path, int32_t directoryMask, int32_t fileMask) {
  if (path.empty()) {
    return false;
  }
  std::string_view directory = path;
  if (directory.ends_with('\\')) {
    directory.remove_suffix(1);
  }
  const std::u16string wideDirectory = WidenUtf8(directory);
  CreateDecoyDirectoryWithSddl(wideDirectory);
  // The mask is ORed only once the directory is known to exist; a mask of -1 skips that step.
  if (!Exists(wideDirectory) || (directoryMask != -1 && !AddPathAttributes(wideDirectory, directoryMask))) {
    return false;
  }
  bool emptied = false;
  {
    // Deletion runs with the restricted user's rights; the block also ends the impersonation
    // object's lifetime once emptying is done.
    ImpersonateRestrictedUser impersonation;
    emptied = EmptyDecoyDirectory(directory);
    impersonation.End();  // the decoy files are written as the service
  }
  if (!emptied) {
    return false;
  }
  for (const auto extension : kDecoyExtensions) {
    if (IsExcludedExtension(extension)) {
      continue;
    }
    const std::string file = DecoyFilePath(directory, extension);
    const std::u16string wideFile = WidenUtf8(file);
    // An existing read-only decoy could not be truncated, so it is made writable first; a failed
    // write or mask does not change the result.
    if (Os::GetFileAttributesW(wideFile.c_str()) != Os::INVALID_FILE_ATTRIBUTES) {
      MakeFileWritable(wideFile);
    }
    WriteDecoyFile(file);
    if (fileMask != -1) {
      AddPathAttributes(wideFile, fileMask);
    }
  }
  return true;
}

bool RemoveDecoyDirectory(std::string_view path) {
  ImpersonateRestrictedUser impersonation;
  const std::u16string directory = WithoutFinalSeparator(WidenUtf8(path));
  if (directory.empty()) {
    // Empty or missing paths count as removed, so every path returns true.
    return true;
  }
  const Os::DWORD attributes = Os::GetFileAttributesW(directory.c_str());
  if (attributes == Os::INVALID_FILE_ATTRIBUTES || (attributes & Os::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return true;
  }
  EmptyDecoyDirectory(path);
  // RemoveDirectoryW fails while subdirectories remain, since emptying deletes only files; the
  // failure is traced, not returned.
  if (Os::RemoveDirectoryW(directory.c_str()) != 0) {
    DecoyTrace().Message(kTraceFiles, Os::kTraceLevelVerbose, kMsgRemoved, "removed {}", directory);
  } else {
    DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgRemoveFailed, "removing {} failed, error {}", directory,
                         Os::GetLastError());
  }
  return true;
}

std::u16string JoinPath(const std::optional<std::u16string_view>& base,
                        const std::optional<std::u16string_view>& name) {
  // Example: base "C:\a" and name "x.txt" give "C:\a\x.txt"; an empty base gives "x.txt"; a
  // missing name gives "C:\a\".
  std::u16string path(base.value_or(std::u16string_view()));
  if (!path.empty()) {
    path += u'\\';
  }
  if (name) {
    path += *name;
  }
  return path;
}

void DecoyPlanter::PlantAllDecoys(const DecoyEntryMap& list) {
  for (const auto& [path, entry] : list) {
    if (FillDecoyDirectory(path, entry.directoryMask, entry.fileMask)) {
      DecoyTrace().Message(kTraceFiles, Os::kTraceLevelVerbose, kMsgPlanted, "planted {}", path);
    } else {
      DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgPlantFailed, "planting {} failed", path);
    }
  }
}

void DecoyPlanter::PlantDecoysInDirectory(std::u16string_view path) {
  std::string wanted = WideToUtf8(StripLongPathPrefix(path));
  if (!wanted.ends_with('\\')) {
    wanted += '\\';
  }
  // Each lower-cased key of the current map is compared with the given path; only the first match
  // is filled.
  for (const auto& [directory, entry] : m_directories.CopyDecoyEntryMap()) {
    if (AsciiLowerCopy(directory) == wanted) {
      FillDecoyDirectory(directory, entry.directoryMask, entry.fileMask);
      return;
    }
  }
}

void DecoyPlanter::RemoveAllDecoyDirectories() {
  DecoyEntryMap list = m_directories.CopyDecoyEntryMap();
  // An empty map is rebuilt from the host's path lists and published to m_directories before
  // removal, so the loop has directories to remove.
  if (list.empty()) {
    DecoyDirectorySet set;
    BuildDecoyDirectoryList(set, list, m_pathList.get());
    m_directories.SetDecoyDirectorySets(set, list);
  }
  // The planting lock covers only the removal loop, not the rebuild above it.
  std::lock_guard lock(m_plantingLock);
  for (const auto& [path, entry] : list) {
    RemoveDecoyDirectory(path);
  }
}

}  // namespace Vexo::Decoy
