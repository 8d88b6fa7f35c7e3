// Readers of the staged machine: registry values as text, the Outlook
// secure temp folders of a user, drive types of paths with their per-letter
// cache, the RDP port and the run-time bound kernel function.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/util/paths/outlook_secure_temp.h"
#include "controller/util/paths/path_drive_type.h"
#include "controller/util/system/rdp_port.h"
#include "controller/util/config/registry_value_text.h"
#include "controller/util/files/wow64_guest_support.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/tests/machine_test_support.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;
using Vexo::Os::Testing::ImpersonationTokenOf;
using Vexo::Os::Testing::kAliceProcess;
using Vexo::Os::Testing::kAliceSid;
using Vexo::Os::Testing::kBobProcess;
using Vexo::Os::Testing::kBobSid;

std::optional<std::u16string> ReadValue(const char16_t* name) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Values", 0, KEY_READ | KEY_WOW64_64KEY, &key),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  std::optional<std::u16string> text = ReadRegistryValueText(key, name);
  RegCloseKey(key);
  return text;
}

TEST(RegistryValueTextTest, EveryTypeComesBackAsText) {
  auto machine = SimMachineBuilder()
                     .RegDword(HKLM, u"SOFTWARE\\Values", u"Number", 255)
                     .RegValue(HKLM, u"SOFTWARE\\Values", u"Text", u"Acme Tool")
                     .RegValue(HKLM, u"SOFTWARE\\Values", u"EmptyText", u"")
                     .RegBinary(HKLM, u"SOFTWARE\\Values", u"ThreeBytes", {0x41, 0x00, 0x42})
                     .RegRaw(HKLM, u"SOFTWARE\\Values", u"ShortNumber", REG_DWORD, {0x41, 0x00, 0x42})
                     .RegMultiSz(HKLM, u"SOFTWARE\\Values", u"Several", {u"first", u"second"})
                     .RegRaw(HKLM, u"SOFTWARE\\Values", u"NoData", REG_SZ, {})
                     .Install();
  struct Case {
    const char16_t* name;
    std::optional<std::u16string> expected;
  };
  const Case cases[] = {
      {u"Number", u"0x000000ff"},
      {u"Text", u"Acme Tool"},
      {u"EmptyText", u""},  // the NUL alone is data
                            // An odd byte count: the last unit holds a data byte and no NUL follows
                            // it inside the buffer.
                            // clang-format off
      {u"ThreeBytes", u"AB"},
      {u"ShortNumber", u"AB"},  // a 32-bit number needs exactly 4 bytes
      {u"Several", u"first"},
      {u"NoData", std::nullopt},
      {u"Missing", std::nullopt},
                            // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadValue(c.name), c.expected) << testing::PrintToString(std::u16string(c.name));
  }
}

constexpr char16_t kOutlookValue[] = u"OutlookSecureTempFolder";

std::u16string SecurityKey(const char16_t* sid, const char16_t* version) {
  return std::u16string(sid) + u"\\SOFTWARE\\Microsoft\\Office\\" + version + u"\\Outlook\\Security";
}

TEST(OutlookSecureTempTest, ListsTheTokenUsersFoldersOldestVersionFirst) {
  auto machine = Testing::WithTwoUsers()
                     .RegValue(HKU, SecurityKey(kAliceSid, u"16.0"), kOutlookValue, u"C:\\Users\\alice\\OLK16\\")
                     .RegValue(HKU, SecurityKey(kAliceSid, u"12.0"), kOutlookValue, u"C:\\Users\\alice\\OLK12\\")
                     .RegKey(HKU, SecurityKey(kAliceSid, u"14.0"))  // the key without the value
                     .RegValue(HKU, SecurityKey(kBobSid, u"16.0"), kOutlookValue, u"C:\\Users\\bob\\OLK\\")
                     .Install();
  HANDLE alice = ImpersonationTokenOf(kAliceProcess);
  HANDLE bob = ImpersonationTokenOf(kBobProcess);

  EXPECT_EQ(GetOutlookSecureTempFolder(alice),
            (std::vector<std::u16string>{u"C:\\Users\\alice\\OLK12\\", u"C:\\Users\\alice\\OLK16\\"}));
  EXPECT_EQ(GetOutlookSecureTempFolder(bob), (std::vector<std::u16string>{u"C:\\Users\\bob\\OLK\\"}));
  // The service's own root has none, and the impersonation has ended.
  EXPECT_TRUE(GetOutlookSecureTempFolder(nullptr).empty());
  CloseHandle(alice);
  CloseHandle(bob);
}

// A token that cannot be impersonated must not give the service's own
// folders under the user's name.
TEST(OutlookSecureTempTest, TokenThatCannotBeImpersonatedGivesNothing) {
  auto machine = Testing::WithTwoUsers()
                     .RegValue(HKU, SecurityKey(u"S-1-5-18", u"16.0"), kOutlookValue, u"C:\\Windows\\Temp\\OLK\\")
                     .Install();
  EXPECT_EQ(GetOutlookSecureTempFolder(nullptr), (std::vector<std::u16string>{u"C:\\Windows\\Temp\\OLK\\"}));
  HANDLE closed = ImpersonationTokenOf(kAliceProcess);
  CloseHandle(closed);
  EXPECT_TRUE(GetOutlookSecureTempFolder(closed).empty());
}

class PathDriveTypeTest : public testing::Test {
 protected:
  void SetUp() override { ResetPathDriveTypeCacheForTesting(); }
  void TearDown() override { ResetPathDriveTypeCacheForTesting(); }
};

TEST_F(PathDriveTypeTest, DirectoryCopyEndsAtTheLastBackslash) {
  EXPECT_EQ(GetDirectoryCopy(u"C:\\dir\\file.txt"), u"C:\\dir\\");
  EXPECT_EQ(GetDirectoryCopy(u"C:\\dir\\"), u"C:\\dir\\");
  EXPECT_EQ(GetDirectoryCopy(u"file.txt"), std::nullopt);
  EXPECT_EQ(GetDirectoryCopy(nullptr), std::nullopt);
}

TEST_F(PathDriveTypeTest, RemoteFormsAndPathsWithoutBackslash) {
  auto machine = SimMachineBuilder().Install();
  EXPECT_EQ(GetPathDriveType(u"\\\\server\\share\\x.doc"), DRIVE_REMOTE);
  EXPECT_EQ(GetPathDriveType(u"\\\\?\\UNC\\server\\share\\x.doc"), DRIVE_REMOTE);
  EXPECT_EQ(GetPathDriveType(u"\\??\\UNC\\server\\share\\x.doc"), DRIVE_REMOTE);
  EXPECT_EQ(GetPathDriveType(u"file.txt"), DRIVE_UNKNOWN);
  EXPECT_EQ(GetPathDriveType(nullptr), DRIVE_UNKNOWN);
}

// The system answers "no root directory" (1) for a folder below a drive's
// root: that answer is given once and forgotten, any other is kept per
// letter and then answers for every folder of the drive.
TEST_F(PathDriveTypeTest, PerLetterCacheForgetsNoRootAnswersOnly) {
  auto machine = SimMachineBuilder().Drive(u'E', DRIVE_CDROM).Install();
  EXPECT_EQ(GetPathDriveType(u"C:\\Windows\\notepad.exe"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetPathDriveType(u"C:\\readme.txt"), DRIVE_FIXED);
  EXPECT_EQ(GetPathDriveType(u"c:\\Windows\\notepad.exe"), DRIVE_FIXED);  // kept for the letter
  EXPECT_EQ(GetPathDriveType(u"\\\\?\\E:\\setup.exe"), DRIVE_CDROM);
  EXPECT_EQ(GetPathDriveType(u"\\??\\E:\\sub\\setup.exe"), DRIVE_CDROM);

  // A drive that is not there: asked again every time.
  EXPECT_EQ(GetPathDriveType(u"Q:\\x.txt"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetPathDriveType(u"Q:\\x.txt"), DRIVE_NO_ROOT_DIR);
}

// A viewed path answers as its text does: only its own units count, up to
// a NUL as the text form reads them.
TEST_F(PathDriveTypeTest, ViewedPathsAnswerAsTheirText) {
  auto machine = SimMachineBuilder().Drive(u'E', DRIVE_CDROM).Install();
  EXPECT_EQ(GetDirectoryDriveType(std::u16string_view(u"E:\\setup.exe"), nullptr), DRIVE_CDROM);
  EXPECT_EQ(GetDirectoryDriveType(std::u16string_view(u"\\\\server\\share\\x.doc"), nullptr), DRIVE_REMOTE);
  // The backslash after the view's end is not the view's.
  EXPECT_EQ(GetDirectoryDriveType(std::u16string_view(u"file.txt\\E:\\x").substr(0, 8), nullptr), DRIVE_UNKNOWN);
  constexpr char16_t kWithNul[] = u"file.txt\0\\\\server\\share\\x";
  EXPECT_EQ(GetDirectoryDriveType(std::u16string_view(kWithNul, std::size(kWithNul) - 1), nullptr), DRIVE_UNKNOWN);
  EXPECT_EQ(GetDirectoryDriveType(kWithNul, nullptr), DRIVE_UNKNOWN);
}

TEST_F(PathDriveTypeTest, KeptAnswersOutliveTheMachineUntilReset) {
  {
    auto machine = SimMachineBuilder().Drive(u'E', DRIVE_REMOVABLE).Install();
    EXPECT_EQ(GetPathDriveType(u"E:\\a.txt"), DRIVE_REMOVABLE);
  }
  {
    auto machine = SimMachineBuilder().Drive(u'E', DRIVE_CDROM).Install();
    EXPECT_EQ(GetPathDriveType(u"E:\\a.txt"), DRIVE_REMOVABLE);
    ResetPathDriveTypeCacheForTesting();
    EXPECT_EQ(GetPathDriveType(u"E:\\a.txt"), DRIVE_CDROM);
  }
}

constexpr char16_t kRdpKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";

class RdpPortTest : public testing::Test {
 protected:
  void SetUp() override { ResetRdpPortForTesting(); }
  void TearDown() override { ResetRdpPortForTesting(); }
};

TEST_F(RdpPortTest, FixedPortsAndTheConfiguredOne) {
  auto machine = SimMachineBuilder().RegDword(HKLM, kRdpKey, u"PortNumber", 4000).Install();
  EXPECT_EQ(GetRdpPortNumber(), 4000u);
  struct Case {
    uint32_t side;
    uint16_t a;
    uint16_t b;
    bool expected;
  };
  const Case cases[] = {
      // clang-format off
      {0, 3389, 3389, false}, {1, 1, 3389, true},     {1, 1, 5985, true},  {1, 1, 4000, true},
      {2, 4000, 1, false},    {2, 1900, 1, true},     {2, 8080, 3389, false}, {7, 5985, 1, true},
      {1, 3389, 8080, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRdpPort(c.side, c.a, c.b), c.expected) << c.side << " " << c.a << " " << c.b;
  }
}

TEST_F(RdpPortTest, DefaultWhenTheValueIsMissingOrNotFourBytes) {
  {
    auto machine = SimMachineBuilder().Install();
    EXPECT_EQ(GetRdpPortNumber(), 3389u);
  }
  ResetRdpPortForTesting();
  {
    auto machine = SimMachineBuilder().RegRaw(HKLM, kRdpKey, u"PortNumber", REG_BINARY, {0xA0, 0x0F}).Install();
    EXPECT_EQ(GetRdpPortNumber(), 3389u);
    EXPECT_FALSE(IsRdpPort(1, 1, 4000));
  }
}

TEST(Wow64GuestSupportTest, BoundOnceAndMissingOnOlderSystems) {
  ResetIsWow64GuestMachineSupportedForTesting();
  {
    auto machine = SimMachineBuilder().MissingFunction("kernel32", "IsWow64GuestMachineSupported").Install();
    EXPECT_EQ(BoundIsWow64GuestMachineSupported(), nullptr);
  }
  {
    // Kept for the module's life: a later machine does not change it.
    auto machine = SimMachineBuilder().Install();
    EXPECT_EQ(BoundIsWow64GuestMachineSupported(), nullptr);
    ResetIsWow64GuestMachineSupportedForTesting();
    const IsWow64GuestMachineSupportedFunction function = BoundIsWow64GuestMachineSupported();
    ASSERT_NE(function, nullptr);
    BOOL supported = 0;
    EXPECT_EQ(function(IMAGE_FILE_MACHINE_I386, &supported), S_OK);
    EXPECT_NE(supported, 0);
  }
  ResetIsWow64GuestMachineSupportedForTesting();
}

}  // namespace
