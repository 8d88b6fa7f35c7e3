// The decoy directory list and set: where decoy directories are planted.
//
// Base folders: the Windows volume root, the common documents folder, the
// profiles folder and the host's folder lists (kinds 0 and 2). Each base
// folder gets both decoy directories, "<folder>\<name>\" in UTF-8 and in the
// case it was built. The list (an ordered map by that path, byte order)
// carries the attribute masks used when planting; the set holds the same
// paths lower-cased (ASCII letters) for the membership test.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/vexo_ptr.h"
#include "hostapi/path_list_service.h"

namespace Vexo::Decoy {

struct DecoyDirectoryEntry {
  int32_t directoryMask = -1;  // attributes OR-ed into the directory; -1 leaves them
  int32_t fileMask = -1;       // attributes OR-ed into each decoy file; -1 leaves them
  bool operator==(const DecoyDirectoryEntry&) const = default;
};

using DecoyEntryMap = std::map<std::string, DecoyDirectoryEntry>;
using DecoyDirectorySet = std::set<std::string>;

// Masks in use: hidden for the well-known folders, hidden and system for the
// host's folders and folders added later.
inline constexpr int32_t kWellKnownFolderMask = 0x2;
inline constexpr int32_t kHostFolderMask = 0x6;

// Drive of the volume that holds the Windows directory ("C:"); empty when none.
std::string GetWindowsVolumeRoot();
// The common documents folder; empty on failure.
std::string GetCommonDocumentsFolder();
// The folder of the users' profiles; empty on failure.
std::string GetProfilesDirectoryUtf8();

// One host list call: false (vector untouched) when the host gives no list;
// otherwise the vector holds a copy of every element.
bool DrainHostStringList(HostPathListService* service, uint32_t kind, std::vector<std::u16string>& out);
// The folders of the host's lists of kinds 0 and 2: each entry longer than six
// characters without its first four and last two.
std::set<std::string> ReadHostFolderList(HostPathListService* service);

// Clears both and fills them from the base folders (the host's only when a
// service is given).
void BuildDecoyDirectoryList(DecoyDirectorySet& set, DecoyEntryMap& list, HostPathListService* service);

// Adds both decoy directories of one folder, with masks (6, -1) whether they
// were there or not.
void AddFolderDecoyDirectories(DecoyDirectorySet& set, DecoyEntryMap& list, std::u16string_view folder);

// The protection object's current list and set, replaced together and read
// through copies under one lock (the set lock).
class DecoyDirectories {
 public:
  void SetDecoyDirectorySets(const DecoyDirectorySet& set, const DecoyEntryMap& list);
  DecoyDirectorySet CopyDecoyDirectorySet() const;
  DecoyEntryMap CopyDecoyEntryMap() const;
  // Adds directories and entries that are not there yet (present entries
  // stay as they are).
  void MergeDecoyDirectorySets(const DecoyDirectorySet& set, const DecoyEntryMap& list);
  // Drops one directory from the list; the set keeps it.
  void RemoveListEntry(const std::string& directory);

 private:
  mutable std::mutex m_setLock;
  DecoyDirectorySet m_set;
  DecoyEntryMap m_list;
};

}  // namespace Vexo::Decoy
