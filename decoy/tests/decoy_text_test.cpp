/*
 * Table-driven checks of the plug-in's text helpers: long-path prefix handling, recycle-bin
 * detection, ASCII-only lower-casing, UTF-8 widening, address formatting and decoy file naming.
 * Two further tests run on the staged machine and check the order of security calls a restricted
 * impersonation scope makes, the system directory, and environment expansion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoy/decoy_names.h"
#include "decoy/decoy_text.h"
#include "decoy/restricted_impersonation.h"
#include "decoy/system_texts.h"
#include "decoy/tests/decoy_test_support.h"
#include "platform/os/restricted_tokens.h"

namespace Vexo::Decoy {
namespace {

TEST(DecoyText, LongPathPrefixRecycleBinAndLowerCasing) {
  struct Row {
    std::u16string path;
    std::u16string stripped;
    bool inRecycleBin;
  };
  const Row rows[] = {
      {u"\\\\?\\C:\\Users\\Public\\Documents", u"C:\\Users\\Public\\Documents", false},
      {u"C:\\\\?\\x", u"C:\\\\?\\x", false},
      {u"\\\\.\\C:\\x", u"\\\\.\\C:\\x", false},
      {u"C:\\$Recycle.Bin\\S-1-5-21-1\\$RAB12CD.docx", u"C:\\$Recycle.Bin\\S-1-5-21-1\\$RAB12CD.docx", true},
      {u"C:\\Recycle\\a.txt", u"C:\\Recycle\\a.txt", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(StripLongPathPrefix(row.path), row.stripped);
    // The same rows go through the UTF-8 overload, so both string forms must strip identically.
    EXPECT_EQ(StripLongPathPrefix(WideToUtf8(row.path)), WideToUtf8(row.stripped));
    EXPECT_EQ(IsInRecycleBin(row.path), row.inRecycleBin);
  }
  EXPECT_EQ(AddLongPathPrefix(u"\\\\?\\C:\\x"), u"\\\\?\\\\\\?\\C:\\x");
  // Only ASCII letters change; the omega's UTF-8 bytes stay.
  EXPECT_EQ(AsciiLowerCopy("C:\\\xCE\xA9QVHS.Bin\\"), "c:\\\xCE\xA9qvhs.bin\\");
  // The wide version also changes only ASCII letters and leaves the non-ASCII capital as it is.
  EXPECT_EQ(ToLowerWide(u"C:\\\u03A9QVHS.Bin"), u"c:\\\u03A9qvhs.bin");
  EXPECT_EQ(WidenUtf8("a\xCE\xA9"), u"a\u03A9");
  EXPECT_EQ(WidenUtf8(""), u"");
}

TEST(DecoyText, AddressTexts) {
  EXPECT_EQ(AddressToText({10, 0, 0, 7}), u"10.0.0.7");
  // IPv6 prints as eight groups of four hex digits with no :: shortening. A six-byte input, being
  // neither 4 nor 16 bytes long, gives an empty text.
  EXPECT_EQ(AddressToText(std::vector<uint8_t>(16, 0)), u"0000:0000:0000:0000:0000:0000:0000:0000");
  EXPECT_EQ(AddressToText({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0x5a, 0xff, 0xfe, 0x12, 0x34, 0x56}),
            u"fe80:0000:0000:0000:0210:5aff:fe12:3456");
  EXPECT_EQ(AddressToText({1, 2, 3, 4, 5, 6}), u"");
}

TEST(DecoyNames, DecoyFileNamesAndExtensionTable) {
  // The extension table must stay sorted, and none of the excluded extensions may be accepted as a
  // decoy extension.
  EXPECT_TRUE(std::is_sorted(kDecoyExtensions.begin(), kDecoyExtensions.end()));
  for (const auto excluded : kExcludedExtensions) {
    EXPECT_FALSE(IsDecoyExtension(excluded));
  }
  struct Row {
    std::u16string path;
    bool decoy;
  };
  // A match needs the base name, in any letter case and with or without a folder, followed by
  // exactly one accepted extension. In these rows eml is not accepted, and a double dot, a second
  // extension or no extension all fail.
  const Row rows[] = {
      {u"C:\\x\\QVHS_CRITICAL_FILE.PDF", true},
      {u"qvhs_critical_file.7z", true},
      {u"C:\\x\\qvhs_critical_file.eml", false},
      {u"C:\\x\\qvhs_critical_file.txt.bak", false},
      {u"C:\\x\\qvhs_critical_file..pdf", false},
      {u"C:\\x\\qvhs_critical_file", false},
      {u"C:\\x\\other.pdf", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsDecoyFile(row.path), row.decoy) << WideToUtf8(row.path);
  }
  EXPECT_EQ(DecoyFilePath("C:\\!QVHS.Bin\\", "pdf"), "C:\\!QVHS.Bin\\qvhs_critical_file.pdf");
  // The separating backslash is added only when the directory lacks one, so both forms give the
  // same path.
  EXPECT_EQ(DecoyFilePath("C:\\!QVHS.Bin", "pdf"), "C:\\!QVHS.Bin\\qvhs_critical_file.pdf");
}

TEST(RestrictedImpersonation, RunsUnderARestrictedMediumTokenAndReverts) {
  auto machine = Testing::TwoProfileMachine().Install();
  Os::ClearRecordedSecurityCalls();
  {
    ImpersonateRestrictedUser scope;
    EXPECT_TRUE(scope.IsImpersonating());
    scope.End();
    EXPECT_FALSE(scope.IsImpersonating());
  }
  std::vector<std::string> operations;
  for (const auto& call : Os::RecordedSecurityCalls()) {
    operations.push_back(call.operation);
  }
  // The expected sequence is log on, restrict the token, set its information, impersonate, and
  // then revert when End is called; IsImpersonating is true only between the last two.
  EXPECT_EQ(operations, (std::vector<std::string>{"LogonUserW", "CreateRestrictedToken", "SetTokenInformation",
                                                  "ImpersonateLoggedOnUser", "RevertToSelf"}));
  // Index 1 is the CreateRestrictedToken call and index 3 the impersonation, so their details
  // record which SIDs became deny-only and which token was impersonated.
  EXPECT_EQ(Os::RecordedSecurityCalls()[1].detail, u"deny-only S-1-5-18 S-1-5-32-544");
  EXPECT_EQ(Os::RecordedSecurityCalls()[3].detail, u"user S-1-5-18, restricted, integrity S-1-16-8192");
}

TEST(SystemTexts, SystemDirectoryAndExpansion) {
  auto machine = Testing::TwoProfileMachine().Install();
  EXPECT_EQ(GetSystemDirectoryText(), u"C:\\Windows\\system32");
  EXPECT_EQ(ExpandEnvironmentText(u"%SYSTEMROOT%\\explorer.exe"), u"C:\\Windows\\explorer.exe");
  // An unknown variable is left in the text as written, not removed or emptied.
  EXPECT_EQ(ExpandEnvironmentText(u"%NO_SUCH_VARIABLE%\\x"), u"%NO_SUCH_VARIABLE%\\x");
}

}  // namespace
}  // namespace Vexo::Decoy
