// Planting and removing decoys: decoy directories with their security
// descriptor and attributes, the 243-byte decoy files, emptying and removing
// directories, and the small file operations the restore of single decoy
// files reuses.
//
// Paths reach the file calls in their long-path form ("\\?\"), except the
// decoy files themselves, which are written by their plain path.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "decoy/decoy_directory_list.h"
#include "hostapi/path_list_service.h"
#include "platform/os/security_descriptors.h"

namespace Vexo::Decoy {

// The content of every decoy file: 243 bytes of ASCII, no line break, no NUL.
inline constexpr std::string_view kDecoyText =
    "This is a critical resource file used by Quorvantis Harbor Sentinel for detection and prevention of active "
    "malware. Please do not delete, modify, or create any new files within this directory. Doing so may cause "
    "your system to become unstable.";
static_assert(kDecoyText.size() == 243);

// The descriptor of decoy directories: everyone may do everything, inherited
// by what is inside.
inline constexpr char16_t kDecoyDirectorySddl[] = u"D:AI(A;OICI;GA;;;WD)";

// WriteDecoyFile's status for a write that came up short.
inline constexpr uint32_t kShortWrite = 24;

// Creates the directory (a final '\' is ignored) unless it exists. Missing
// ancestors are created first with the default security; only the directory
// itself gets `attributes`. Errors are not reported.
void CreateDecoyDirectory(std::u16string_view path, const Os::SECURITY_ATTRIBUTES* attributes);
// The same with the decoy descriptor (the default security when it cannot be
// built).
void CreateDecoyDirectoryWithSddl(std::u16string_view path);

// Creates or truncates the file and writes the decoy text: 0, kShortWrite, or
// the system error.
uint32_t WriteDecoyFile(std::string_view file);

// -1 when the path does not exist, else its attributes.
int32_t GetPathAttributes(std::u16string_view path);
bool ClearHiddenAttribute(std::u16string_view path);
// ORs the mask into the attributes; false for a missing path or a mask of -1.
bool AddPathAttributes(std::u16string_view path, int32_t mask);
// Clears the read-only attribute and keeps the others; false when the
// attributes cannot be read or written.
bool MakeFileWritable(std::u16string_view path);

// Deletes every file of the directory (read-only ones too); subdirectories
// stay. False for an empty, missing or non-directory path.
bool EmptyDecoyDirectory(std::string_view directory);

// Creates the decoy directory (as the service), ORs its directory mask,
// empties it under restricted impersonation, then writes the decoy files,
// ORing the file mask into each. False when the directory is missing
// afterwards or its mask cannot be set, or when emptying failed.
bool FillDecoyDirectory(std::string_view path, int32_t directoryMask, int32_t fileMask);

// Under restricted impersonation: empties the directory and removes it
// (a directory with subdirectories stays). Always true.
bool RemoveDecoyDirectory(std::string_view path);

// base, a '\' when the result is non-empty, then name.
std::u16string JoinPath(const std::optional<std::u16string_view>& base, const std::optional<std::u16string_view>& name);

// The planting side of the protection object: its current decoy directories,
// the planting lock held around every planting or removal, and the host's
// path lists for rebuilding an empty list.
class DecoyPlanter {
 public:
  DecoyPlanter(DecoyDirectories& directories, std::mutex& plantingLock)
      : m_directories(directories), m_plantingLock(plantingLock) {}

  void SetPathListService(VexoPtr<HostPathListService> service) { m_pathList = std::move(service); }
  HostPathListService* PathListService() const { return m_pathList.get(); }

  // Fills every directory of the list in order. The caller holds the
  // planting lock.
  void PlantAllDecoys(const DecoyEntryMap& list);
  // Fills the directory of the current list whose lower-cased path equals the
  // given one (without "\\?\", with a final '\'). The caller holds the
  // planting lock.
  void PlantDecoysInDirectory(std::u16string_view path);
  // Removes every directory of the current list under the planting lock; an
  // empty list is rebuilt and published first.
  void RemoveAllDecoyDirectories();

 private:
  DecoyDirectories& m_directories;
  std::mutex& m_plantingLock;
  VexoPtr<HostPathListService> m_pathList;
};

}  // namespace Vexo::Decoy
