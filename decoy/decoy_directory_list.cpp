/*
 * Builds and holds the paths where decoy directories go. The Windows volume root, the common
 * documents folder, the profiles folder and the host's folder lists become base folders. Each base
 * folder is joined with every name in kDecoyDirectoryNames, which fills two containers. One is an
 * ordered list of paths with their attribute masks. The other is a set of the same paths
 * lower-cased. BuildDecoyDirectoryList produces a fresh pair, and DecoyDirectories then publishes
 * or merges it under one mutex.
 */
#include "decoy/decoy_directory_list.h"

#include <exception>
#include <vector>

#include "decoy/decoy_names.h"
#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "platform/os/files.h"
#include "platform/os/profiles.h"
#include "platform/os/volume_paths.h"

namespace Vexo::Decoy {
namespace {

// Buffer sizes in char16_t units. They are handed to the OS calls as the buffer capacity.
constexpr size_t kWindowsDirectoryCapacity = 520;
constexpr size_t kVolumePathCapacity = 260;
// Host folder entries: a four-character prefix and a two-character suffix.
constexpr size_t kHostPrefixLength = 4;
constexpr size_t kHostSuffixLength = 2;
// Host list kinds read in turn. Their folders are pooled into one set.
constexpr uint32_t kHostFolderKinds[] = {0, 2};

// Keeps the text before the first NUL, or the whole buffer if there is none. Example: a buffer
// holding "C:\" followed by zeros gives "C:\".
std::u16string UpToNul(const std::vector<char16_t>& buffer) {
  const std::u16string text(buffer.data(), buffer.size());
  const size_t nul = text.find(u'\0');
  return nul == std::u16string::npos ? text : text.substr(0, nul);
}

// emplace leaves an existing list entry and its masks unchanged. The set gets the
// ASCII-lower-cased copy. Example: folder "C:" and name N give "C:\N\".
void InsertDecoyDirectory(DecoyDirectorySet& set, DecoyEntryMap& list, const std::string& folder,
                          std::u16string_view name, DecoyDirectoryEntry masks) {
  const std::string path = folder + "\\" + WideToUtf8(name) + "\\";
  set.insert(AsciiLowerCopy(path));
  list.emplace(path, masks);
}

}  // namespace

std::string GetWindowsVolumeRoot() {
  try {
    // The buffers start zeroed. If nothing is written into them, the root comes out empty and the
    // function returns an empty string.
    std::vector<char16_t> windows(kWindowsDirectoryCapacity, u'\0');
    Os::GetSystemWindowsDirectoryW(windows.data(), static_cast<Os::UINT>(windows.size()));
    std::vector<char16_t> volume(kVolumePathCapacity, u'\0');
    Os::GetVolumePathNameW(windows.data(), volume.data(), static_cast<Os::DWORD>(volume.size()));
    const std::u16string root = UpToNul(volume);
    const size_t colon = root.find(u':');
    if (root.empty() || colon == std::u16string::npos) {
      return {};
    }
    // Keeps the text up to and including the first colon. Example: "C:\" has its colon at index 1,
    // giving "C:".
    return WideToUtf8(root.substr(0, colon + 1));
  } catch (const std::exception& error) {
    DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgVolumeRootFailed, "volume root: {}", error.what());
    return {};
  }
}

std::string GetCommonDocumentsFolder() {
  char16_t path[Os::MAX_PATH] = {};
  if (!Os::SUCCEEDED(Os::SHGetFolderPathW(nullptr, Os::CSIDL_COMMON_DOCUMENTS, nullptr, 0, path))) {
    return {};
  }
  return WideToUtf8(path);
}

std::string GetProfilesDirectoryUtf8() {
  Os::DWORD size = 0;
  // The first call, with a null buffer, only asks for the needed size in characters. A size of
  // zero means no answer.
  Os::GetProfilesDirectoryW(nullptr, &size);
  if (size == 0) {
    return {};
  }
  std::vector<char16_t> buffer(size, u'\0');
  if (Os::GetProfilesDirectoryW(buffer.data(), &size) == 0) {
    return {};
  }
  return WideToUtf8(UpToNul(buffer));
}

// out is cleared only once a list has been obtained. A null element becomes an empty string. Both
// the iterator and the list are released before returning true.
bool DrainHostStringList(HostPathListService* service, uint32_t kind, std::vector<std::u16string>& out) {
  IHostList* list = nullptr;
  if (service == nullptr || !service->GetPathList(&list, kind) || list == nullptr) {
    return false;
  }
  out.clear();
  IHostListIterator* iterator = list->CreateIterator();
  if (iterator != nullptr) {
    for (; !iterator->AtEnd(); iterator->Advance()) {
      const auto* value = static_cast<const char16_t*>(iterator->Current());
      out.emplace_back(value != nullptr ? value : u"");
    }
    iterator->Release();
  }
  list->Release();
  return true;
}

std::set<std::string> ReadHostFolderList(HostPathListService* service) {
  std::set<std::string> folders;
  for (const uint32_t kind : kHostFolderKinds) {
    std::vector<std::u16string> entries;
    if (!DrainHostStringList(service, kind, entries)) {
      continue;
    }
    for (const auto& entry : entries) {
      // Only entries longer than six characters survive. Example: a 10-character entry keeps
      // characters 4 to 7, which is 4 characters.
      if (entry.size() > kHostPrefixLength + kHostSuffixLength) {
        folders.insert(WideToUtf8(std::u16string_view(entry).substr(
            kHostPrefixLength, entry.size() - kHostPrefixLength - kHostSuffixLength)));
      }
    }
  }
  return folders;
}

void BuildDecoyDirectoryList(DecoyDirectorySet& set, DecoyEntryMap& list, HostPathListService* service) {
  set.clear();
  list.clear();
  try {
    // The map is keyed by folder, so the same folder reached twice yields one set of decoy paths.
    std::map<std::string, DecoyDirectoryEntry> bases;
    for (const std::string& folder : {GetWindowsVolumeRoot(), GetCommonDocumentsFolder(), GetProfilesDirectoryUtf8()}) {
      if (!folder.empty()) {
        // emplace keeps the first mask when two well-known folders are equal.
        bases.emplace(folder, DecoyDirectoryEntry{kWellKnownFolderMask, -1});
      }
    }
    if (service != nullptr) {
      for (const auto& folder : ReadHostFolderList(service)) {
        if (!folder.empty()) {
          // Assignment overrides a well-known folder's mask with the host mask when the host lists
          // the same folder text.
          bases[folder] = DecoyDirectoryEntry{kHostFolderMask, -1};
        }
      }
    }
    for (const auto& [folder, masks] : bases) {
      for (const auto name : kDecoyDirectoryNames) {
        InsertDecoyDirectory(set, list, folder, name, masks);
      }
    }
  } catch (const std::exception& error) {
    DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgDirectoryListBuildFailed,
                         "building the decoy directory list: {}", error.what());
  }
}

// Unlike InsertDecoyDirectory, operator[] assignment resets the masks of a path that is already
// listed.
void AddFolderDecoyDirectories(DecoyDirectorySet& set, DecoyEntryMap& list, std::u16string_view folder) {
  for (const auto name : kDecoyDirectoryNames) {
    const std::string path = WideToUtf8(std::u16string(folder) + u"\\" + std::u16string(name) + u"\\");
    set.insert(AsciiLowerCopy(path));
    list[path] = DecoyDirectoryEntry{kHostFolderMask, -1};
  }
}

void DecoyDirectories::SetDecoyDirectorySets(const DecoyDirectorySet& set, const DecoyEntryMap& list) {
  // The copies are made before locking so that only the swaps run under the mutex. The lock guard
  // is destroyed before the copies, so the old contents are freed after unlocking.
  DecoyDirectorySet setCopy = set;
  DecoyEntryMap listCopy = list;
  std::lock_guard lock(m_setLock);
  m_set.swap(setCopy);
  m_list.swap(listCopy);
}

DecoyDirectorySet DecoyDirectories::CopyDecoyDirectorySet() const {
  std::lock_guard lock(m_setLock);
  return m_set;
}

DecoyEntryMap DecoyDirectories::CopyDecoyEntryMap() const {
  std::lock_guard lock(m_setLock);
  return m_list;
}

void DecoyDirectories::RemoveListEntry(const std::string& directory) {
  std::lock_guard lock(m_setLock);
  m_list.erase(directory);
}

void DecoyDirectories::MergeDecoyDirectorySets(const DecoyDirectorySet& set, const DecoyEntryMap& list) {
  std::lock_guard lock(m_setLock);
  // insert skips keys already present, so existing masks win over the merged ones.
  m_set.insert(set.begin(), set.end());
  m_list.insert(list.begin(), list.end());
}

}  // namespace Vexo::Decoy
