// The protected-file test bound by name from the library's module, and the
// system call behind it.
#include <gtest/gtest.h>

#include "platform/maker/kvlutil/kvlutil.h"
#include "platform/os/file_protection.h"
#include "platform/os/machine.h"
#include "platform/os/modules.h"
#include "platform/os/handles.h"

namespace {

using Vexo::Os::GetModuleHandleA;
using Vexo::Os::GetProcAddress;
using Vexo::Os::SimMachineBuilder;

// Binds the check as a caller would: finds the loaded module by name, then resolves the export by
// name. Answers null when the module is not loaded or lacks the export; in the missing-function
// case the failed lookup leaves ERROR_PROC_NOT_FOUND as the last error.
OSUtilIsFileProtectedFunction BoundProtectedFileTest() {
  Vexo::Os::HMODULE library = GetModuleHandleA("KVLUTIL.DLL");
  if (library == nullptr) return nullptr;
  return reinterpret_cast<OSUtilIsFileProtectedFunction>(GetProcAddress(library, "OSUtil_IsFileProtectedW"));
}

// The machine lists one protected file. The cases show the match is on the whole path and ignores
// case, while a longer name, another directory, a bare file name, an empty text and null all
// answer false.
TEST(KvlUtilFileProtection, ListedSystemFilesAreProtected) {
  auto machine = SimMachineBuilder().ProtectedFile(u"C:\\Windows\\System32\\kernel32.dll").Install();
  const OSUtilIsFileProtectedFunction isProtected = BoundProtectedFileTest();
  ASSERT_NE(isProtected, nullptr);
  const struct {
    const char16_t* path;
    bool expected;
  } cases[] = {
      {u"C:\\Windows\\System32\\kernel32.dll", true},
      {u"c:\\windows\\SYSTEM32\\KERNEL32.DLL", true},
      {u"C:\\Windows\\System32\\kernel32.dll.bak", false},
      {u"C:\\Users\\bob\\kernel32.dll", false},
      {u"kernel32.dll", false},
      {u"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // Building a std::u16string from null is undefined, so the null case is traced by a fixed
    // label.
    SCOPED_TRACE(c.path != nullptr ? testing::PrintToString(std::u16string(c.path)) : "null");
    EXPECT_EQ(isProtected(c.path), c.expected);
  }
}

TEST(KvlUtilFileProtection, SystemCallRefusesAHandleAndTellsWhyAFileIsNot) {
  auto machine = SimMachineBuilder().ProtectedFile(u"C:\\Windows\\notepad.exe").Install();
  // A path the machine does not list answers 0 with ERROR_FILE_NOT_FOUND, a non-null first handle
  // answers 0 with ERROR_INVALID_PARAMETER even for a listed path, and only a null handle with a
  // listed path answers nonzero.
  EXPECT_EQ(Vexo::Os::SfcIsFileProtected(nullptr, u"C:\\Windows\\regedit.exe"), 0);
  EXPECT_EQ(Vexo::Os::GetLastError(), Vexo::Os::ERROR_FILE_NOT_FOUND);
  const auto rpc = reinterpret_cast<Vexo::Os::HANDLE>(uintptr_t{0x40});
  EXPECT_EQ(Vexo::Os::SfcIsFileProtected(rpc, u"C:\\Windows\\notepad.exe"), 0);
  EXPECT_EQ(Vexo::Os::GetLastError(), Vexo::Os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Vexo::Os::SfcIsFileProtected(nullptr, nullptr), 0);
  EXPECT_NE(Vexo::Os::SfcIsFileProtected(nullptr, u"C:\\Windows\\notepad.exe"), 0);
}

TEST(KvlUtilFileProtection, AMachineWhoseLibraryLacksTheFunctionOffersNone) {
  auto machine = SimMachineBuilder()
                     .ProtectedFile(u"C:\\Windows\\notepad.exe")
                     .MissingFunction("kvlutil.dll", "OSUtil_IsFileProtectedW")
                     .Install();
  // Lookups by "KVLUTIL.DLL", "kvlutil" and "kvlutil.dll" are all expected to find the same
  // module.
  ASSERT_NE(GetModuleHandleA("kvlutil"), nullptr);
  EXPECT_EQ(BoundProtectedFileTest(), nullptr);
  EXPECT_EQ(Vexo::Os::GetLastError(), Vexo::Os::ERROR_PROC_NOT_FOUND);
}

TEST(KvlUtilFileProtection, AnUnloadedLibraryIsNotFound) {
  // After removal no handle is found; registering the module again, with only this export pointing
  // at the real function, makes binding succeed again.
  Vexo::Os::RemoveLibraryModule("kvlutil");
  EXPECT_EQ(GetModuleHandleA("kvlutil.dll"), nullptr);
  Vexo::Os::RegisterLibraryModule("kvlutil", {{"OSUtil_IsFileProtectedW",
                                               reinterpret_cast<Vexo::Os::FARPROC>(&OSUtil_IsFileProtectedW)}});
  EXPECT_NE(BoundProtectedFileTest(), nullptr);
}

}  // namespace
