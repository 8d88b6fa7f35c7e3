// The installed-software inventory on a staged registry: the three views in
// order, programs without a display name, values of other types, the fill
// of missing fields, and the escaped line text with its 13 separators.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/util/system/installed_software.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;

// The three Uninstall roots in the order they are read: 64-bit view, 32-bit view, then the Arm
// view, which is read only on an Arm64 host.
constexpr char16_t kUninstall64[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char16_t kUninstall32[] = u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char16_t kUninstallArm[] = u"SOFTWARE\\WowAA32Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The form each record carries in its key path field: root, backslash, program subkey.
std::u16string Key(const char16_t* root, const char16_t* program) { return std::u16string(root) + u"\\" + program; }

std::vector<std::u16string> KeyPaths(const std::vector<InstalledSoftwareRecord>& records) {
  std::vector<std::u16string> paths;
  for (const InstalledSoftwareRecord& record : records) {
    // A missing key path shows as "(absent)", so a comparison reveals gaps as well as order.
    paths.push_back(record.fields[kSoftwareKeyPath].value_or(u"(absent)"));
  }
  return paths;
}

// An x64 host has no Arm view: its root is skipped.
TEST(InstalledSoftwareTest, EveryViewInOrderAndOnlyProgramsWithAName) {
  // Zeta is staged before Alpha, NoName has values but no DisplayName, and the 32-bit view holds a
  // second Alpha.
  auto machine = SimMachineBuilder()
                     .RegValue(HKLM, Key(kUninstall64, u"Zeta"), u"DisplayName", u"Zeta Tool")
                     .RegValue(HKLM, Key(kUninstall64, u"Alpha"), u"DisplayName", u"Alpha Tool")
                     .RegValue(HKLM, Key(kUninstall64, u"NoName"), u"Publisher", u"Acme")
                     .RegValue(HKLM, Key(kUninstall64, u"NoName"), u"DisplayVersion", u"1.0")
                     .RegValue(HKLM, Key(kUninstall32, u"Alpha"), u"DisplayName", u"Alpha Tool (32-bit)")
                     .Install();
  const std::vector<InstalledSoftwareRecord> records = EnumerateInstalledSoftware();
  // Alpha comes before Zeta though staged after it, NoName is dropped for lacking a display name,
  // and the 64-bit view's programs come before the 32-bit view's.
  EXPECT_EQ(KeyPaths(records), (std::vector<std::u16string>{Key(kUninstall64, u"Alpha"), Key(kUninstall64, u"Zeta"),
                                                            Key(kUninstall32, u"Alpha")}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].fields[kSoftwareDisplayName], u"Alpha Tool");
  EXPECT_EQ(records[2].fields[kSoftwareDisplayName], u"Alpha Tool (32-bit)");
  // A value not in the key leaves its field without a value, not an empty string.
  EXPECT_FALSE(records[0].fields[kSoftwarePublisher].has_value());
}

TEST(InstalledSoftwareTest, ArmViewOnAnArmHost) {
  auto machine = SimMachineBuilder()
                     .NativeMachine(IMAGE_FILE_MACHINE_ARM64)
                     .RegValue(HKLM, Key(kUninstallArm, u"Arm"), u"DisplayName", u"Arm Tool")
                     .RegValue(HKLM, Key(kUninstall64, u"Native"), u"DisplayName", u"Native Tool")
                     .Install();
  // With an Arm64 native machine the Arm view is read after the native 64-bit one.
  EXPECT_EQ(KeyPaths(EnumerateInstalledSoftware()),
            (std::vector<std::u16string>{Key(kUninstall64, u"Native"), Key(kUninstallArm, u"Arm")}));
}

TEST(InstalledSoftwareTest, EveryFieldInTheLineOrder) {
  const std::u16string key = Key(kUninstall64, u"Full");
  auto machine = SimMachineBuilder()
                     .RegValue(HKLM, key, u"DisplayName", u"name")
                     .RegValue(HKLM, key, u"DisplayIcon", u"icon")
                     .RegDword(HKLM, key, u"DisplayVersion", 0x0102)
                     .RegValue(HKLM, key, u"UninstallString", u"uninstall")
                     .RegValue(HKLM, key, u"Inno Setup: App Path", u"apppath")
                     .RegValue(HKLM, key, u"InstallLocation", u"location")
                     .RegValue(HKLM, key, u"InstallDate", u"20240131")
                     .RegValue(HKLM, key, u"URLInfoAbout", u"info")
                     .RegValue(HKLM, key, u"URLUpdateInfo", u"update")
                     .RegValue(HKLM, key, u"HelpLink", u"help")
                     .RegValue(HKLM, key, u"Publisher", u"publisher")
                     .RegValue(HKLM, key, u"Comments", u"comments")
                     .RegValue(HKLM, key, u"Version", u"version")
                     .Install();
  const std::vector<InstalledSoftwareRecord> records = EnumerateInstalledSoftware();
  ASSERT_EQ(records.size(), 1u);
  // The line order differs from the staging order; the DWORD 0x0102 becomes "0x00000102" (eight
  // hex digits), and fields holding no escaped character get no [ESC] prefix, backslashes
  // included.
  EXPECT_EQ(BuildInstalledSoftwareText(records[0]),
            key +
                u";name;icon;location;uninstall;apppath;info;update;help;publisher;comments;version;"
                u"0x00000102;20240131");
}

TEST(InstalledSoftwareTest, LineEscapesEveryFieldButTheInstallDate) {
  InstalledSoftwareRecord record;
  record.fields[kSoftwareKeyPath] = u"SOFTWARE\\X\\A=B";
  record.fields[kSoftwareDisplayName] = u"Tool;Pro 50%";
  // '=' becomes %3D, ';' becomes %3B and '%' becomes %25, and a field with any of them gets the
  // [ESC] prefix; absent fields leave nothing between separators.
  EXPECT_EQ(BuildInstalledSoftwareText(record), u"[ESC]SOFTWARE\\X\\A%3DB;[ESC]Tool%3BPro 50%25;;;;;;;;;;;;");
  const std::u16string text = BuildInstalledSoftwareText(record);
  // 14 fields, so 13 separators whatever is present.
  EXPECT_EQ(std::count(text.begin(), text.end(), u';'), 13);

  record.fields[kSoftwareInstallDate] = u"2024;01";
  record.fields[kSoftwareComments] = u"";  // present but empty
  // The install date is written raw, so its ';' adds a fourteenth semicolon; the empty Comments
  // field writes nothing, as an absent one does.
  EXPECT_EQ(BuildInstalledSoftwareText(record), u"[ESC]SOFTWARE\\X\\A%3DB;[ESC]Tool%3BPro 50%25;;;;;;;;;;;;2024;01");

  ClearInstalledSoftwareRecord(record);
  // After clearing, every field is absent and only the 13 separators remain.
  EXPECT_EQ(BuildInstalledSoftwareText(record), u";;;;;;;;;;;;;");
}

TEST(InstalledSoftwareTest, FillingAgainNeverReplacesWhatWasRead) {
  const std::u16string key = Key(kUninstall64, u"Growing");
  InstalledSoftwareRecord record;
  // Reused for both reads; each time the key is opened in the 64-bit view and closed right after
  // its read.
  HKEY open = nullptr;
  {
    auto machine = SimMachineBuilder().RegValue(HKLM, key, u"DisplayName", u"Setup in progress").Install();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &open),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    ReadInstalledSoftwareKey(record, open, key);
    RegCloseKey(open);
    EXPECT_FALSE(record.fields[kSoftwarePublisher].has_value());
  }
  // The installer has written more, and changed the name, meanwhile.
  auto machine = SimMachineBuilder()
                     .RegValue(HKLM, key, u"DisplayName", u"Final Name")
                     .RegValue(HKLM, key, u"Publisher", u"Acme")
                     .Install();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &open),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  // A second read fills only fields still without a value: the key path and name from the first
  // read stay, while Publisher is newly filled.
  ReadInstalledSoftwareKey(record, open, u"other path");
  RegCloseKey(open);
  EXPECT_EQ(record.fields[kSoftwareKeyPath], key);
  EXPECT_EQ(record.fields[kSoftwareDisplayName], u"Setup in progress");
  EXPECT_EQ(record.fields[kSoftwarePublisher], u"Acme");
}

}  // namespace
