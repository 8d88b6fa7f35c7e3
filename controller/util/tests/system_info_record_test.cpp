// The system-information text of the agent-message line, byte for byte, on
// staged machines.
#include <gtest/gtest.h>

#include <string>

#include "controller/util/system/system_info_record.h"
#include "controller/util/tests/machine_utils_test_support.h"
#include "platform/os/registry.h"
#include "platform/os/system_info.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;

// The 32-bit registry view of the key that holds the MUID value, staged below as the machine UID.
constexpr char16_t kUidKey32[] = u"SOFTWARE\\WOW6432Node\\Tarsk Software\\Setup\\UIDS";

class SystemInfoRecordTest : public testing::Test {
 protected:
  // Facts kept between calls are forgotten around each test, so every staged machine is read
  // fresh.
  void SetUp() override { UtilTest::ForgetKeptFacts(); }
  void TearDown() override { UtilTest::ForgetKeptFacts(); }

  // The formatted fields are agent version, customer, machine UID, computer name, OS text, service
  // pack, platform and the comma-joined addresses in braces.
  static std::u16string Describe(const char16_t* customerId, const char16_t* agentVersion, const char16_t* machineUid) {
    SystemInfoRecord record;
    CollectSystemInfo(record, customerId, agentVersion, machineUid);
    return FormatSystemInfoFields(record);
  }
};

// With no native machine staged, the platform comes out as Win64NT, and addresses keep their
// staged order and the IPv6 zone suffix.
TEST_F(SystemInfoRecordTest, WorkstationOnX64) {
  auto machine = SimMachineBuilder()
                     .Computer(u"PC1")
                     .Os(10, 0, 19045)
                     .Address(u"192.168.1.20")
                     .Address(u"fe80::1%7")
                     .RegValue(HKLM, kUidKey32, u"MUID", u"registry-uid")
                     .Install();
  EXPECT_EQ(Describe(u"CUST-1", u"03.21.00.0001", u"UID-9"),
            u"03.21.00.0001;CUST-1;UID-9;PC1;10.0.19045 ;;Win64NT;{192.168.1.20,fe80::1%7}");

  SystemInfoRecord record;
  CollectSystemInfo(record, u"CUST-1", u"03.21.00.0001", u"");
  EXPECT_EQ(record.osVersion, u"10.0.19045 ");  // a workstation's text ends in a blank
  EXPECT_EQ(record.servicePack, u"");
  EXPECT_EQ(record.platform, u"Win64NT");
  EXPECT_EQ(record.computerName, u"PC1");
  EXPECT_EQ(record.addresses, u"192.168.1.20,fe80::1%7");
  EXPECT_EQ(record.machineUid, u"registry-uid");  // empty from the caller: the registry's
}

// A server's OS text ends in "Server" where a workstation's ends in a blank, and a 32-bit native
// machine gives Win32NT.
TEST_F(SystemInfoRecordTest, ServerWithServicePackOnA32BitHost) {
  SimMachineBuilder builder;
  builder.Computer(u"SRV")
      .Os(6, 1, 7601, VER_NT_SERVER)
      .NativeMachine(IMAGE_FILE_MACHINE_I386)
      .Process({.id = 1000, .imagePath = u"C:\\agent.exe", .machine = IMAGE_FILE_MACHINE_I386})
      .Address(u"10.0.0.5");
  builder.Model().os.servicePack = u"Service Pack 1";
  auto machine = builder.Install();
  EXPECT_EQ(Describe(u"C", u"V", u"U"), u"V;C;U;SRV;6.1.7601 Server;Service Pack 1;Win32NT;{10.0.0.5}");
}

// The platform follows the native ARM64 machine, not the x86 process, and no addresses give empty
// braces.
TEST_F(SystemInfoRecordTest, Arm64HostWithoutAddresses) {
  auto machine = SimMachineBuilder()
                     .Computer(u"ARMPC")
                     .NativeMachine(IMAGE_FILE_MACHINE_ARM64)
                     .Process({.id = 1000, .imagePath = u"C:\\agent.exe", .machine = IMAGE_FILE_MACHINE_I386})
                     .Install();
  EXPECT_EQ(Describe(u"C", u"V", u"U"), u"V;C;U;ARMPC;10.0.19045 ;;Win64ARM;{}");
}

// A non-empty caller UID wins; a null or empty one falls back to the registry. Parts left unstaged
// take the builder's defaults, seen here as PC and 10.0.19045.
TEST_F(SystemInfoRecordTest, MachineUidFromTheCallerOrTheRegistry) {
  struct Case {
    const char* what;
    WORD own;                 // the controller's machine
    const char16_t* keyPath;  // where the value is staged (null: nowhere)
    DWORD type;
    const char16_t* callerUid;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"the caller's wins", IMAGE_FILE_MACHINE_I386, kUidKey32, REG_SZ, u"caller",
       u"V;C;caller;PC;10.0.19045 ;;Win64NT;{}"},
      {"the first key of an x86 service", IMAGE_FILE_MACHINE_I386, kUidKey32, REG_SZ, nullptr,
       u"V;C;from-registry;PC;10.0.19045 ;;Win64NT;{}"},
      {"the first key of an x64 service", IMAGE_FILE_MACHINE_AMD64, u"SOFTWARE\\Tarsk Software\\Setup\\UIDS", REG_SZ,
       u"", u"V;C;from-registry;PC;10.0.19045 ;;Win64NT;{}"},
      {"the Wow6432Node twin of an x64 service", IMAGE_FILE_MACHINE_AMD64, kUidKey32, REG_SZ, u"",
       u"V;C;from-registry;PC;10.0.19045 ;;Win64NT;{}"},
      {"neither key", IMAGE_FILE_MACHINE_I386, nullptr, REG_SZ, nullptr, u"V;C;;PC;10.0.19045 ;;Win64NT;{}"},
      {"not a text", IMAGE_FILE_MACHINE_I386, kUidKey32, REG_DWORD, nullptr, u"V;C;;PC;10.0.19045 ;;Win64NT;{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UtilTest::ForgetKeptFacts();
    SimMachineBuilder builder;
    // The bitness of the controller's own process decides which UID keys are read: an x64 process
    // finds the value under either path.
    builder.Process({.id = 1000, .imagePath = u"C:\\agent.exe", .machine = c.own});
    if (c.keyPath != nullptr && c.type == REG_SZ) {
      builder.RegValue(HKLM, c.keyPath, u"MUID", u"from-registry");
    } else if (c.keyPath != nullptr) {
      builder.RegDword(HKLM, c.keyPath, u"MUID", 7);
    }
    auto machine = builder.Install();
    EXPECT_EQ(Describe(u"C", u"V", c.callerUid), c.expected);
  }
}

// Only the computer name gets the [ESC] marker, with ';' as %3B and '%' as %25; the customer's ';'
// passes through and splits its field in two.
TEST_F(SystemInfoRecordTest, OnlyTheComputerNameIsEscaped) {
  auto machine = SimMachineBuilder().Computer(u"odd;name%").Install();
  EXPECT_EQ(Describe(u"cust;omer", u"V=1", u"U"), u"V=1;cust;omer;U;[ESC]odd%3Bname%25;10.0.19045 ;;Win64NT;{}");
  // Null inputs become empty fields.
  EXPECT_EQ(Describe(nullptr, nullptr, nullptr), u";;;[ESC]odd%3Bname%25;10.0.19045 ;;Win64NT;{}");
}

}  // namespace
