// The programs Windows lists as installed: the "Uninstall" keys of the local
// machine in every registry view that can hold them, read into records of
// fourteen texts, and each record's inventory line text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace Vexo::Controller {

// The fields of a record, in order; every field but the key path is the
// program key's value named in the source's table.
enum InstalledSoftwareField : size_t {
  kSoftwareKeyPath = 0,
  kSoftwareDisplayName,
  kSoftwareDisplayIcon,
  kSoftwareDisplayVersion,
  kSoftwareUninstallCommand,
  kSoftwareInstallerAppPath,
  kSoftwareInstallLocation,
  kSoftwareInstallDate,
  kSoftwareInformationLink,
  kSoftwareUpdateLink,
  kSoftwareHelpLink,
  kSoftwarePublisher,
  kSoftwareComments,
  kSoftwareVersion,
  kSoftwareFieldCount,
};

// One program. An absent field (nothing) differs from an empty text.
struct InstalledSoftwareRecord {
  std::array<std::optional<std::u16string>, kSoftwareFieldCount> fields{};
};

// Every program with a "DisplayName", in the order of the roots "SOFTWARE",
// "SOFTWARE\WOW6432Node" and "SOFTWARE\WowAA32Node" (each root's
// Microsoft\Windows\CurrentVersion\Uninstall key in the 64-bit view; a root
// whose key does not open is skipped) and within a root in the order of the
// subkeys. A program registered in two views gives two records.
std::vector<InstalledSoftwareRecord> EnumerateInstalledSoftware();

// Fills the fields of the record that are still absent: the key path from
// `keyPath`, the others from the open program key. Present fields stay.
void ReadInstalledSoftwareKey(InstalledSoftwareRecord& record, Os::HKEY key, std::u16string_view keyPath);

// The record's inventory text: key path, display name, display icon, install
// location, uninstall command, installer application path, information
// link, update link, help link, publisher, comments, version and display
// version, each escaped for a log field and followed by ';' (an absent field
// gives ';' alone), then the install date as read. Always 13 separators.
std::u16string BuildInstalledSoftwareText(const InstalledSoftwareRecord& record);

// Makes every field absent.
void ClearInstalledSoftwareRecord(InstalledSoftwareRecord& record);

}  // namespace Vexo::Controller
