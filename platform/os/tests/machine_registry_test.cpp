/*
 * Checks how the staged machine's registry calls resolve keys, views and values. ReadWhere opens a
 * key and returns its REG_SZ value "Where", or a text naming the failed step and its status.
 * WithBothViews stages one value in the 64-bit view of SOFTWARE, a different one under
 * WOW6432Node, and a third under SYSTEM, so a read's result shows which key was reached. The tests
 * cover choosing a view by flag, by process and by machine architecture, case-insensitive names,
 * exact value bytes, subkey enumeration, and which user hive the current-user root maps to under
 * impersonation. Each test installs its machine with SimMachineBuilder before any registry call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/machine.h"
#include "platform/os/registry.h"
#include "platform/os/tests/machine_test_support.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Testing::kAliceProcess;
using Testing::kAliceSid;

// The REG_SZ value "Where" of a key, or the error of the open or the read.
std::u16string ReadWhere(HKEY root, const char16_t* key, REGSAM flags) {
  // Any nonzero status from the open is returned as its number, so a missing key reads as "open
  // error 2" in the table below.
  HKEY open = nullptr;
  LSTATUS status = RegOpenKeyExW(root, key, 0, KEY_READ | flags, &open);
  if (status != ERROR_SUCCESS) {
    return u"open error " + Text::Utf8ToUtf16(std::to_string(status));
  }
  // Size is passed in bytes, so 64 units give 128. The zero fill ends the text even when the
  // stored bytes carry no NUL of their own.
  char16_t text[64] = {};
  DWORD size = sizeof(text);
  DWORD type = 0;
  status = RegQueryValueExW(open, u"Where", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  // The key is closed before the status is checked, so the handle is released on both the success
  // path and the failure path.
  RegCloseKey(open);
  // A value of the wrong type is also reported as a read error. Its status is then 0, so it reads
  // as "read error 0".
  if (status != ERROR_SUCCESS || type != REG_SZ) {
    return u"read error " + Text::Utf8ToUtf16(std::to_string(status));
  }
  return text;
}

SimMachineBuilder WithBothViews() {
  SimMachineBuilder builder;
  // The 32-bit view's copy lives under WOW6432Node, while the SYSTEM key exists only once, so both
  // view flags must reach that single key.
  builder.RegValue(HKLM, u"SOFTWARE\\Acme\\Tool", u"Where", u"64-bit view")
      .RegValue(HKLM, u"SOFTWARE\\WOW6432Node\\Acme\\Tool", u"Where", u"32-bit view")
      .RegValue(HKLM, u"SYSTEM\\CurrentControlSet\\Acme", u"Where", u"shared");
  return builder;
}

TEST(MachineRegistryTest, SoftwareHasTwoViewsAndEverythingElseOne) {
  auto machine = WithBothViews().Install();
  struct Case {
    const char16_t* key;
    REGSAM flags;
    const char16_t* expected;
  };
  // Each row is a key, its view flags and the expected text. The spellings differ in case on
  // purpose, since key lookups ignore case. An explicit WOW6432Node path reaches the 32-bit copy
  // even with KEY_WOW64_64KEY.
  const Case cases[] = {
      {u"SOFTWARE\\Acme\\Tool", 0, u"32-bit view"},  // the current process is 32-bit
      {u"SOFTWARE\\Acme\\Tool", KEY_WOW64_32KEY, u"32-bit view"},
      {u"SOFTWARE\\Acme\\Tool", KEY_WOW64_64KEY, u"64-bit view"},
      {u"software\\ACME\\tool", KEY_WOW64_64KEY, u"64-bit view"},
      {u"SOFTWARE\\WOW6432Node\\Acme\\Tool", KEY_WOW64_64KEY, u"32-bit view"},
      {u"Software\\Wow6432Node\\Acme\\Tool", 0, u"32-bit view"},  // not redirected twice
      {u"SYSTEM\\CurrentControlSet\\Acme", KEY_WOW64_32KEY, u"shared"},
      {u"SYSTEM\\CurrentControlSet\\Acme", KEY_WOW64_64KEY, u"shared"},
      {u"SOFTWARE\\Acme\\Missing", KEY_WOW64_64KEY, u"open error 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadWhere(HKEY_LOCAL_MACHINE, c.key, c.flags), c.expected)
        << Text::Utf16ToUtf8(c.key) << " flags " << c.flags;
  }

  // A key opened in the 32-bit view is the WOW6432Node key: what is opened
  // below it stays there.
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY, &software), ERROR_SUCCESS);
  // The 64-bit flag on a relative open does not move a handle that already sits in the 32-bit
  // view, so this read still returns "32-bit view".
  EXPECT_EQ(ReadWhere(software, u"Acme\\Tool", KEY_WOW64_64KEY), u"32-bit view");
  RegCloseKey(software);
}

TEST(MachineRegistryTest, ViewDependsOnTheProcessAndTheMachine) {
  {
    // A 64-bit current process sees the 64-bit view without a flag.
    auto machine = WithBothViews()
                       .Process({.id = 1000, .imagePath = u"C:\\x64.exe", .machine = IMAGE_FILE_MACHINE_AMD64})
                       .Install();
    EXPECT_EQ(ReadWhere(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acme\\Tool", 0), u"64-bit view");
    EXPECT_EQ(ReadWhere(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acme\\Tool", KEY_WOW64_32KEY), u"32-bit view");
  }
  {
    // 32-bit Windows has one view; both flags are ignored.
    auto machine = SimMachineBuilder()
                       .NativeMachine(IMAGE_FILE_MACHINE_I386)
                       .RegValue(HKLM, u"SOFTWARE\\Acme\\Tool", u"Where", u"only view")
                       .Install();
    EXPECT_EQ(ReadWhere(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acme\\Tool", KEY_WOW64_32KEY), u"only view");
    EXPECT_EQ(ReadWhere(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acme\\Tool", KEY_WOW64_64KEY), u"only view");
  }
}

// Every type is read back as the raw bytes stored. RegRaw pairs REG_DWORD with only 3 bytes, and
// the type is kept without the size being checked against it.
TEST(MachineRegistryTest, ValuesKeepTheirTypesAndBytes) {
  auto machine = SimMachineBuilder()
                     .RegValue(HKLM, u"SOFTWARE\\V", u"Text", u"ab")
                     .RegExpandSz(HKLM, u"SOFTWARE\\V", u"Expand", u"%x%")
                     .RegMultiSz(HKLM, u"SOFTWARE\\V", u"Multi", {u"a", u"b"})
                     .RegDword(HKLM, u"SOFTWARE\\V", u"Number", 255)
                     .RegQword(HKLM, u"SOFTWARE\\V", u"Big", 0x0102030405060708)
                     .RegBinary(HKLM, u"SOFTWARE\\V", u"Bytes", {0x41, 0x00, 0x42})
                     .RegRaw(HKLM, u"SOFTWARE\\V", u"Odd", REG_DWORD, {1, 2, 3})
                     .RegValue(HKLM, u"SOFTWARE\\V", u"", u"d")
                     .Install();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\V", 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  // Value names ignore case ("EXPAND", "number"), and a null name reaches the value staged under
  // the empty name. Worked sizes: "ab" is 2 units plus a NUL, so 6 bytes. The multi-string a, b
  // ends with an extra NUL, giving 5 units or 10 bytes. The QWORD 0x0102030405060708 comes out
  // little-endian as 8, 7, ..., 1.
  const Case cases[] = {
      {u"Text", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
      {u"EXPAND", REG_EXPAND_SZ, {'%', 0, 'x', 0, '%', 0, 0, 0}},
      {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {u"number", REG_DWORD, {0xFF, 0, 0, 0}},
      {u"Big", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {u"Bytes", REG_BINARY, {0x41, 0x00, 0x42}},
      {u"Odd", REG_DWORD, {1, 2, 3}},
      {nullptr, REG_SZ, {'d', 0, 0, 0}},  // the default value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(default)" : Text::Utf16ToUtf8(c.name));
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and asks only for the type and the byte size.
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.bytes.size());
    std::vector<BYTE> data(size);
    // A buffer one byte short must fail with ERROR_MORE_DATA and write the needed size back; the
    // full read that follows relies on that size.
    DWORD shortSize = size - 1;
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, data.data(), &shortSize), ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, data.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(data, c.bytes);
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A handle can be closed only once. Afterwards, both a second close and a query on it report
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST(MachineRegistryTest, SubkeysEnumerateInRegistryOrder) {
  // This makes four subkeys: three created by RegKey, and "beta" created implicitly by the value
  // staged under it.
  auto machine = SimMachineBuilder()
                     .RegKey(HKLM, u"SOFTWARE\\Uninstall\\zeta")
                     .RegKey(HKLM, u"SOFTWARE\\Uninstall\\Alpha")
                     .RegKey(HKLM, u"SOFTWARE\\Uninstall\\{LONG-PRODUCT-CODE}")
                     .RegDword(HKLM, u"SOFTWARE\\Uninstall\\beta", u"Size", 1)
                     .Install();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Uninstall", 0, KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  DWORD count = 0;
  DWORD longest = 0;
  // Only the subkey count and the longest subkey name are requested. The longest name has 19
  // characters without its NUL, so the name buffer gets one extra unit.
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(longest, 19u);  // {LONG-PRODUCT-CODE}
  std::vector<char16_t> name(longest + 1);
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < count; ++i) {
    ASSERT_EQ(RegEnumKeyW(key, i, name.data(), static_cast<DWORD>(name.size())), ERROR_SUCCESS);
    names.emplace_back(name.data());
  }
  // The order ignores case: Alpha, beta, zeta, and then the name starting with "{", which sorts
  // after every letter.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"zeta", u"{LONG-PRODUCT-CODE}"}));
  EXPECT_EQ(RegEnumKeyW(key, count, name.data(), static_cast<DWORD>(name.size())), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumKeyW(key, 3, name.data(), 19), ERROR_MORE_DATA);  // no room for the NUL
  RegCloseKey(key);

  // The 64-bit view of SOFTWARE shows the 32-bit view's node; the 32-bit view does not.
  auto hasNode = [](REGSAM flags) {
    HKEY software = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | flags, &software), ERROR_SUCCESS);
    char16_t text[64];
    bool found = false;
    // Enumeration stops at the first failure, so this loop needs no count. Each name under
    // SOFTWARE here fits in 64 units.
    for (DWORD i = 0; RegEnumKeyW(software, i, text, 64) == ERROR_SUCCESS; ++i) {
      found = found || std::u16string_view(text) == u"WOW6432Node";
    }
    RegCloseKey(software);
    return found;
  };
  EXPECT_TRUE(hasNode(KEY_WOW64_64KEY));
  EXPECT_FALSE(hasNode(KEY_WOW64_32KEY));
}

TEST(MachineRegistryTest, CurrentUserRootFollowsImpersonation) {
  // SYSTEM's hive, alice's hive and .DEFAULT each hold a different value. The carol account has a
  // user entry and a process but no hive of its own.
  auto machine = Testing::WithTwoUsers()
                     .RegValue(HKU, u"S-1-5-18\\Software\\Acme", u"Where", u"system's")
                     .RegValue(HKU, std::u16string(kAliceSid) + u"\\Software\\Acme", u"Where", u"alice's")
                     .RegValue(HKU, u".DEFAULT\\Software\\Acme", u"Where", u"default")
                     .User({.sid = u"S-1-5-21-1-2-3-1003", .name = u"carol", .domain = u"PC"})  // no hive
                     .Process({.id = 2002, .imagePath = u"C:\\x.exe", .userSid = u"S-1-5-21-1-2-3-1003"})
                     .Install();
  auto currentUser = [] {
    HKEY root = nullptr;
    EXPECT_EQ(RegOpenCurrentUser(KEY_READ, &root), ERROR_SUCCESS);
    std::u16string where = ReadWhere(root, u"Software\\Acme", 0);
    RegCloseKey(root);
    return where;
  };
  // Without impersonation the thread acts as S-1-5-18, so that hive answers.
  EXPECT_EQ(currentUser(), u"system's");
  {
    Testing::ScopedImpersonation alice(kAliceProcess);
    EXPECT_EQ(currentUser(), u"alice's");
  }
  {
    Testing::ScopedImpersonation carol(2002);
    // Because carol has no hive under HKU, the current-user root falls back to .DEFAULT.
    EXPECT_EQ(currentUser(), u"default");
  }
  // Each ScopedImpersonation reverts when its block ends, so SYSTEM's hive answers again.
  EXPECT_EQ(currentUser(), u"system's");
}

}  // namespace
}  // namespace Vexo::Os
