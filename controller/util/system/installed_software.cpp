/*
 * Lists installed programs from the machine's uninstall keys and turns each into one line of text.
 * EnumerateInstalledSoftware opens each root's uninstall key and hands it to EnumerateSubkeys.
 * EnumerateSubkeys opens every program subkey by its full path and fills a record through
 * ReadInstalledSoftwareKey. It keeps only records with a display name. BuildInstalledSoftwareText
 * later serialises a record, and ClearInstalledSoftwareRecord empties one for reuse.
 */
#include "controller/util/system/installed_software.h"

#include <utility>

#include "controller/util/text/log_field.h"
#include "controller/util/config/registry_value_text.h"

namespace Vexo::Controller {
namespace {

// The roots whose uninstall key is read, in this order.
constexpr std::u16string_view kSoftwareRoots[] = {
    u"SOFTWARE",
    u"SOFTWARE\\WOW6432Node",
    u"SOFTWARE\\WowAA32Node",
};
constexpr std::u16string_view kUninstallKey = u"\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The 64-bit view is forced for every root, so the 32-bit entries are reached only through the
// explicit WOW6432Node path rather than through redirection.
constexpr Os::REGSAM kAccess = Os::KEY_READ | Os::KEY_WOW64_64KEY;

// The value read into each field (the key path has none).
constexpr const char16_t* kFieldValues[kSoftwareFieldCount] = {
    nullptr,                  // key path
    u"DisplayName",           //
    u"DisplayIcon",           //
    u"DisplayVersion",        //
    u"UninstallString",       //
    u"Inno Setup: App Path",  //
    u"InstallLocation",       //
    u"InstallDate",           //
    u"URLInfoAbout",          //
    u"URLUpdateInfo",         //
    u"HelpLink",              //
    u"Publisher",             //
    u"Comments",              //
    u"Version",               //
};

// The fields of the text that are escaped and followed by ';', in order; the
// install date follows them as read.
constexpr InstalledSoftwareField kTextFields[] = {
    kSoftwareKeyPath,          kSoftwareDisplayName,      kSoftwareDisplayIcon,     kSoftwareInstallLocation,
    kSoftwareUninstallCommand, kSoftwareInstallerAppPath, kSoftwareInformationLink, kSoftwareUpdateLink,
    kSoftwareHelpLink,         kSoftwarePublisher,        kSoftwareComments,        kSoftwareVersion,
    kSoftwareDisplayVersion,
};

// An open key, closed when the holder ends (also when an allocation fails).
struct KeyHolder {
  Os::HKEY key = nullptr;
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder() {
    if (key != nullptr) {
      Os::RegCloseKey(key);
    }
  }
};

// Appends a record for each subkey of the open uninstall key that has a
// display name.
void EnumerateSubkeys(Os::HKEY uninstall, const std::u16string& parentPath,
                      std::vector<InstalledSoftwareRecord>& records) {
  // The subkey count and longest name length size the single name buffer reused across the loop; a
  // failed query or no subkeys leaves `records` unchanged.
  Os::DWORD count = 0;
  Os::DWORD longestName = 0;
  if (Os::RegQueryInfoKeyW(uninstall, nullptr, nullptr, nullptr, &count, &longestName, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr) != Os::ERROR_SUCCESS ||
      count == 0) {
    return;
  }
  // One extra unit holds the terminating null that RegEnumKeyW writes; the size passed counts it.
  std::u16string name(longestName + 1, u'\0');
  for (Os::DWORD index = 0; index < count; ++index) {
    if (Os::RegEnumKeyW(uninstall, index, name.data(), static_cast<Os::DWORD>(name.size())) != Os::ERROR_SUCCESS) {
      // A subkey that cannot be enumerated is skipped, and later indexes are still tried.
      continue;
    }
    // c_str() stops the name at its null, so padding zeros left from a longer earlier name do not
    // enter the path.
    const std::u16string keyPath = parentPath + u"\\" + name.c_str();
    KeyHolder program;
    // The program key is opened from HKEY_LOCAL_MACHINE by its full path, which is also the key
    // path stored in the record.
    if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, kAccess, &program.key) != Os::ERROR_SUCCESS) {
      continue;
    }
    InstalledSoftwareRecord record;
    ReadInstalledSoftwareKey(record, program.key, keyPath);
    // Subkeys with no display name give no record.
    if (record.fields[kSoftwareDisplayName]) {
      records.push_back(std::move(record));
    }
  }
}

}  // namespace

std::vector<InstalledSoftwareRecord> EnumerateInstalledSoftware() {
  std::vector<InstalledSoftwareRecord> records;
  for (const std::u16string_view root : kSoftwareRoots) {
    std::u16string path(root);
    path += kUninstallKey;
    KeyHolder uninstall;
    if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, path.c_str(), 0, kAccess, &uninstall.key) != Os::ERROR_SUCCESS) {
      continue;
    }
    EnumerateSubkeys(uninstall.key, path, records);
  }
  return records;
}

void ReadInstalledSoftwareKey(InstalledSoftwareRecord& record, Os::HKEY key, std::u16string_view keyPath) {
  // Fields already present are kept, so a caller can prefill some before reading.
  if (!record.fields[kSoftwareKeyPath]) {
    record.fields[kSoftwareKeyPath] = std::u16string(keyPath);
  }
  // The loop starts after the key path because that field has no registry value (its table entry
  // is null).
  for (size_t field = kSoftwareKeyPath + 1; field < kSoftwareFieldCount; ++field) {
    if (!record.fields[field]) {
      record.fields[field] = ReadRegistryValueText(key, kFieldValues[field]);
    }
  }
}

std::u16string BuildInstalledSoftwareText(const InstalledSoftwareRecord& record) {
  std::u16string text;
  // A record holding only key path "K" gives "K" and then 13 ';' in total.
  for (const InstalledSoftwareField field : kTextFields) {
    if (record.fields[field]) {
      text += EscapeLogFieldW(*record.fields[field]);
    }
    text += u';';
  }
  // The install date is appended unescaped and without a trailing ';'.
  if (record.fields[kSoftwareInstallDate]) {
    text += *record.fields[kSoftwareInstallDate];
  }
  return text;
}

void ClearInstalledSoftwareRecord(InstalledSoftwareRecord& record) {
  for (std::optional<std::u16string>& field : record.fields) {
    field.reset();
  }
}

}  // namespace Vexo::Controller
