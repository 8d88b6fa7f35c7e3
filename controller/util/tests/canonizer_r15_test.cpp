// The embedded canonizer on a staged machine: the canonical texts of the
// folder, variable and machine tables, the special forms, drive types, and
// the reverse operations it offers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "canonizer_test_support.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/canonizer_r15.h"
#include "controller/util/paths/path_drive_type.h"
#include "controller/util/paths/path_token_resolver.h"
#include "platform/os/registry.h"

namespace UtilTest {
namespace {

using Vexo::Controller::CCanonizerR15Embed;
using Vexo::Controller::TheResolver;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class CanonizerR15Test : public CanonizerTestBase {};

TEST_F(CanonizerR15Test, CanonicalTextsForAUser) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  ASSERT_NE(token.Get(), nullptr);

  struct Case {
    const char16_t* path;
    const char16_t* canonical;
  };
  const Case cases[] = {
      {u"C:\\Windows\\explorer.exe", u"3|WINDOWS|\\explorer.exe"},
      {u"C:\\Windows\\", u"3|WINDOWS|\\"},
      // The deeper folder wins.
      {u"C:\\Windows\\System32\\a.dll", u"3|SYSTEM|\\a.dll"},
      {u"C:\\Windows\\SysWOW64\\a.dll", u"3|SYSTEMX86|\\a.dll"},
      {u"C:\\Program Files\\App\\app.exe", u"3|PROGRAM_FILES|\\App\\app.exe"},
      {u"C:\\Program Files (x86)\\b.exe", u"3|PROGRAM_FILESX86|\\b.exe"},
      {u"C:\\Program Files\\Common Files\\c.dll", u"3|PROGRAM_FILES_COMMON|\\c.dll"},
      {u"C:\\Users\\alice\\AppData\\Roaming\\x.txt", u"3|APPDATA|\\x.txt"},
      {u"C:\\Users\\alice\\AppData\\Local\\Temp\\x.tmp", u"3|TEMP|\\x.tmp"},
      {u"C:\\Users\\alice\\doc.txt", u"3|PROFILE|\\doc.txt"},
      {u"C:\\ProgramData\\x.dat", u"3|COMMON_APPDATA|\\x.dat"},
      // The system drive itself, registered through %SYSTEMDRIVE% (and kept
      // against %HOMEDRIVE%, registered later).
      {u"C:\\x\\y.txt", u"3|SYSTEMDRIVE|\\x\\y.txt"},
      // No folder: the drive dropped.
      {u"D:\\x\\y.txt", u"3|\\x\\y.txt"},
      {u"\\\\?\\D:\\x\\y.txt", u"3|\\x\\y.txt"},
      {u"\\??\\D:\\x\\y.txt", u"3|\\x\\y.txt"},
      // UNC paths.
      {u"\\\\?\\UNC\\srv\\share\\a.txt", u"4|\\\\srv\\share\\a.txt"},
      {u"\\\\srv\\share\\a.txt", u"4|\\\\srv\\share\\a.txt"},
      // No backslash.
      {u"SYSTEM", u"0|SYSTEM"},
      // The recycle bin, in its three spellings.
      {u"C:\\$Recycle.Bin\\S-1-5-21-1\\$R1.txt", u"3|RECYCLED|\\S-1-5-21-1\\$R1.txt"},
      {u"D:\\RECYCLER\\S-1\\x", u"3|RECYCLED|\\S-1\\x"},
      {u"c:\\recycled\\x", u"3|RECYCLED|\\x"},
      // A device path has no root directory.
      {u"\\Device\\HarddiskVolume3\\x.txt", u"1|\\Device\\HarddiskVolume3\\x.txt"},
      // Canonical texts are not recognised by this generation.
      {u"3|WINDOWS|\\a.exe", u"1|3|WINDOWS|\\a.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonizer.CanonicalizeForProcess(c.path, token.Get(), kAlice, kAliceProcess), c.canonical)
        << Narrow(c.path);
  }
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"", token.Get(), kAlice, kAliceProcess), u"");
}

// Folders are upper-cased before the lookup, on the stack for the usual
// lengths and in a text of their own past that; both find the same folders.
// (The folders do not exist, so the drive digit is left out.)
TEST_F(CanonizerR15Test, FoldersOfEveryLengthAreLookedUpUpperCased) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  const auto withoutDigit = [&](const std::u16string& path) {
    return canonizer.CanonicalizeForProcess(path, token.Get(), kAlice, kAliceProcess).substr(1);
  };
  for (const size_t length : {size_t{1}, size_t{300}, size_t{399}, size_t{400}, size_t{401}, size_t{1000}}) {
    const std::u16string deep(length, u'a');
    EXPECT_EQ(withoutDigit(u"c:\\windows\\" + deep + u"\\x.exe"), u"|WINDOWS|\\" + deep + u"\\x.exe") << length;
    EXPECT_EQ(withoutDigit(u"c:\\windows\\system32\\" + deep), u"|SYSTEM|\\" + deep) << length;
    EXPECT_EQ(withoutDigit(u"D:\\" + deep + u"\\y"), u"|\\" + deep + u"\\y") << length;
  }
}

// The longest folder is upper-cased four ASCII units at a time, and unit by
// unit in a word with any other unit: every printable ASCII unit and a few
// beyond, at every place in a word, find the folder they spell whatever
// their case; the units next to the letters ('@' '[' '`' '{') keep theirs.
TEST_F(CanonizerR15Test, FoldersAreUpperCasedUnitByUnitAtEveryPlace) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  const auto withoutDigit = [&](const std::u16string& path) {
    return canonizer.CanonicalizeForProcess(path, token.Get(), kAlice, kAliceProcess).substr(1);
  };
  withoutDigit(u"C:\\a");  // registers alice's folders
  std::u16string units;
  for (char16_t unit = 0x20; unit < 0x80; ++unit) {
    if (unit != u'\\' && unit != u'~' && unit != u';') units += unit;
  }
  units += u"\u00e9\u00ff\u0101";
  const auto lowerCased = [](std::u16string text) {
    for (char16_t& unit : text) {
      if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 0x20);
    }
    return text;
  };
  for (size_t shift = 0; shift < 4; ++shift) {
    const std::u16string folder = u"D:\\x" + std::u16string(shift, u'k') + units;
    const std::u16string folderToken = u"ODD" + std::u16string(1, static_cast<char16_t>(u'0' + shift));
    canonizer.Resolver().AddFolderToken(kAlice, folder, folderToken);
    EXPECT_EQ(withoutDigit(folder + u"\\f.txt"), u"|" + folderToken + u"|\\f.txt") << shift;
    EXPECT_EQ(withoutDigit(lowerCased(folder) + u"\\g\\f.txt"), u"|" + folderToken + u"|\\g\\f.txt") << shift;
  }
  canonizer.Resolver().AddFolderToken(kAlice, u"D:\\y@[@[", u"EDGES");
  EXPECT_EQ(withoutDigit(u"d:\\Y@[@[\\f"), u"|EDGES|\\f");
  EXPECT_EQ(withoutDigit(u"D:\\y`{`{\\f"), u"|\\y`{`{\\f");
  EXPECT_EQ(withoutDigit(u"D:\\y@[`{\\f"), u"|\\y@[`{\\f");
}

TEST_F(CanonizerR15Test, TheUnknownUserSeesTheUnionOfAllUsersFolders) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  // Not yet built for alice: her profile is nobody's folder.
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Users\\alice\\AppData\\Roaming\\x", nullptr, u"", 0),
            u"3|SYSTEMDRIVE|\\Users\\alice\\AppData\\Roaming\\x");
  canonizer.CanonicalizeForProcess(u"C:\\a", token.Get(), kAlice, kAliceProcess);
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Users\\alice\\AppData\\Roaming\\x", nullptr, u"", 0),
            u"3|APPDATA|\\x");
}

TEST_F(CanonizerR15Test, DriveTypesAreRetriedUnderTheUsersToken) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  // The service does not see alice's mapped drive; a 1 is not kept.
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"Z:\\doc.txt", nullptr, kAlice, 0), u"1|\\doc.txt");
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"Z:\\doc.txt", token.Get(), kAlice, kAliceProcess), u"4|\\doc.txt");
  // The 4 is kept for the letter.
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"Z:\\doc.txt", nullptr, kAlice, 0), u"4|\\doc.txt");
  // The tokenless drive type keeps its own answers: still the service's view.
  EXPECT_EQ(Vexo::Controller::GetPathDriveType(u"Z:\\doc.txt"), Vexo::Os::DRIVE_NO_ROOT_DIR);
}

TEST_F(CanonizerR15Test, SessionTempFolderIsAPlainPrefix) {
  auto machine =
      CanonizerMachine()
          .RegDword(Vexo::Os::HKLM, u"System\\CurrentControlSet\\Control\\Terminal Server", u"PerSessionTempDir", 1)
          .Install();
  CCanonizerR15Embed canonizer(nullptr);
  ASSERT_EQ(canonizer.State().perSessionTemp, 1u);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kRemoteAliceProcess));
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Users\\alice\\AppData\\Local\\Temp\\2\\x.tmp", token.Get(), kAlice,
                                             kRemoteAliceProcess),
            u"3|TEMP|\\x.tmp");
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Users\\alice\\AppData\\Local\\Temp\\21\\x.tmp", token.Get(), kAlice,
                                             kRemoteAliceProcess),
            u"3|TEMP|1\\x.tmp");
}

TEST_F(CanonizerR15Test, WithoutThePerSessionFlagTheSessionTempIsAnOrdinaryFolder) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kRemoteAliceProcess));
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Users\\alice\\AppData\\Local\\Temp\\2\\x.tmp", token.Get(), kAlice,
                                             kRemoteAliceProcess),
            u"3|TEMP|\\x.tmp");  // registered as the process's TEMP folder
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Users\\alice\\AppData\\Local\\Temp\\21\\x.tmp", token.Get(), kAlice,
                                             kRemoteAliceProcess),
            u"3|LOCAL_APPDATA|\\Temp\\21\\x.tmp");
}

TEST_F(CanonizerR15Test, EveryUserIsToldToTheLayersAbove) {
  auto machine = CanonizerMachine().Install();
  RecordingCanonizerHooks hooks;
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  hooks.registeredUsers.clear();
  canonizer.CanonicalizeForProcess(u"C:\\a.txt", token.Get(), kAlice, kAliceProcess);
  ASSERT_FALSE(hooks.registeredUsers.empty());
  EXPECT_EQ(hooks.registeredUsers.back(), kAlice);
  EXPECT_EQ(hooks.registeredTokens.back(), token.Get());
  canonizer.CanonicalizeForProcess(u"C:\\a.txt", nullptr, u"", 0);
  EXPECT_EQ(hooks.registeredUsers.back(), u"<unknown>\\<unknown>");
  // Each registered folder is followed by the monitoring rules, with its token.
  EXPECT_NE(std::find(hooks.refreshedFolders.begin(), hooks.refreshedFolders.end(),
                      u"APPDATA=C:\\Users\\alice\\AppData\\Roaming"),
            hooks.refreshedFolders.end());
}

TEST_F(CanonizerR15Test, ResolverLivesWithTheCanonizer) {
  auto machine = CanonizerMachine().Install();
  {
    CCanonizerR15Embed canonizer(nullptr);
    EXPECT_EQ(TheResolver(), &canonizer.Resolver());
    EXPECT_EQ(canonizer.State().processUser, u"NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(canonizer.QueryState(), 1u);
  }
  EXPECT_EQ(TheResolver(), nullptr);
}

TEST_F(CanonizerR15Test, TokensAreKeptPerUserAndOwnedByTheCanonizer) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  EXPECT_EQ(canonizer.GetUserToken(kAlice), nullptr);
  {
    ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
    canonizer.CanonicalizeForProcess(u"C:\\a", nullptr, kAlice, 0);  // first seen without a token
    EXPECT_EQ(canonizer.GetUserToken(kAlice), nullptr);
    canonizer.CanonicalizeForProcess(u"C:\\a", token.Get(), kAlice, kAliceProcess);
  }
  // A duplicate, still open after the caller closed its own.
  Vexo::Os::HANDLE kept = canonizer.GetUserToken(kAlice);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Vexo::Controller::GetTokenUserName(kept, 0), kAlice);
  EXPECT_EQ(canonizer.GetUserToken(u"<unknown>\\<unknown>"), nullptr);
  // Her folders were registered when the token became known.
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Users\\alice\\AppData\\Roaming\\x", nullptr, kAlice, 0),
            u"3|APPDATA|\\x");
}

TEST_F(CanonizerR15Test, DecanonicalizeExpandsTheUsersVariables) {
  auto machine = CanonizerMachine().Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  canonizer.CanonicalizeForProcess(u"C:\\a", token.Get(), kAlice, kAliceProcess);
  EXPECT_EQ(canonizer.Decanonicalize(kAlice, u"%APPDATA%\\x;%SYSTEMDRIVE%\\y"),
            u"C:\\Users\\alice\\AppData\\Roaming\\x;C:\\y");
  // An unknown variable ends the expansion: what follows stays as written.
  EXPECT_EQ(canonizer.Decanonicalize(kAlice, u"%NOPE%\\%APPDATA%"), u"%NOPE%\\%APPDATA%");
  EXPECT_EQ(canonizer.Decanonicalize(kAlice, u"50% off"), u"50% off");
  EXPECT_EQ(canonizer.Decanonicalize(kAlice, u""), u"");
  EXPECT_EQ(canonizer.Decanonicalize(u"PC\\nobody", u"%APPDATA%\\x"), u"%APPDATA%\\x");
}

TEST_F(CanonizerR15Test, CanonicalizeTurnsShortNamesAndLocalSharesIntoLocalLongPaths) {
  auto machine = CanonizerMachine().Share(u"C$", u"C:\\").Install();
  CCanonizerR15Embed canonizer(nullptr);
  EXPECT_EQ(canonizer.Canonicalize(u"C:\\PROGRA~1\\App\\app.exe", nullptr), u"C:\\Program Files\\App\\app.exe");
  EXPECT_EQ(canonizer.Canonicalize(u"\\\\?\\UNC\\localhost\\C$\\Windows\\explorer.exe", nullptr),
            u"\\\\?\\C:\\Windows\\explorer.exe");
  EXPECT_EQ(canonizer.Canonicalize(u"\\\\?\\UNC\\PC\\c$\\x.txt", nullptr), u"\\\\?\\C:\\x.txt");
  // Never local without the extended prefix, nor for another server.
  EXPECT_EQ(canonizer.Canonicalize(u"\\\\localhost\\C$\\x.txt", nullptr), u"\\\\localhost\\C$\\x.txt");
  EXPECT_EQ(canonizer.Canonicalize(u"\\\\?\\UNC\\filer\\C$\\x.txt", nullptr), u"\\\\?\\UNC\\filer\\C$\\x.txt");
}

TEST_F(CanonizerR15Test, OutlookFoldersAreCachedPerUser) {
  auto machine = CanonizerMachine()
                     .RegValue(Vexo::Os::HKU,
                               std::u16string(kAliceSid) + u"\\SOFTWARE\\Microsoft\\Office\\16.0\\Outlook\\Security",
                               u"OutlookSecureTempFolder", u"C:\\Users\\alice\\OLK1\\")
                     .Install();
  CCanonizerR15Embed canonizer(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  canonizer.CanonicalizeForProcess(u"C:\\a", token.Get(), kAlice, kAliceProcess);
  const std::vector<std::u16string> expected = {u"C:\\Users\\alice\\OLK1\\"};
  EXPECT_EQ(canonizer.GetOutlookSecureTempFolders(kAlice), expected);
  EXPECT_EQ(canonizer.GetOutlookSecureTempFolders(u"<unknown>\\<unknown>"), expected);
  EXPECT_EQ(canonizer.GetOutlookSecureTempFolders(kAlice), expected);
}

}  // namespace
}  // namespace UtilTest
