// The text helpers that events, rules and log lines use: canonical-path and
// file-name tests, value texts, the Python sniffer and the "OLEvent" cursor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "controller/util/system/ol_event_cursor.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/system/script_sniffer.h"
#include "controller/util/text/value_text.h"
#include "controller/util/text/wildcard_match.h"
#include "hostapi/notification.h"
#include "platform/maker/kvlxml/kvlxml.h"
#include "platform/os/registry.h"

namespace {

using namespace Vexo::Controller;

// The recycle-bin folder must be the first segment after the first ':', matched without case. The
// length is one more than the folder name: RECYCLED, at 8 letters, gives 9, and $Recycle.Bin, at
// 12, gives 13.
TEST(PathNameChecksTest, RecycleBinSegments) {
  struct Case {
    const char16_t* path;
    bool found;
    uint32_t length;
  };
  const Case cases[] = {
      {u"C:\\RECYCLED\\DC1.exe", true, 9},
      {u"C:\\recycler\\S-1-5-21\\x", true, 9},
      {u"D:\\$Recycle.Bin\\S-1-5-21\\$R1.txt", true, 13},
      {u"\\\\?\\C:\\$RECYCLE.BIN\\x", true, 13},  // after the first ':'
      {u"C:\\Windows\\RECYCLED\\x", false, 0},
      {u"C:\\RECYCLED", false, 0},  // the name needs its backslash
      {u"C:", false, 0},
      {u"C:\\", false, 0},
      {u"\\RECYCLED\\x", false, 0},  // no ':'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // Zeroed before each call, so a miss only needs to leave it alone to read 0; the second call
    // checks that a null length pointer is accepted.
    uint32_t length = 0;
    EXPECT_EQ(HasRecycleBinSegment(c.path, &length), c.found);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(HasRecycleBinSegment(c.path, nullptr), c.found);
  }
}

// After the first character the path must read |TOKEN|, where TOKEN is SYSTEM or PROGRAM_FILES,
// bare or followed by X86, ARM or X8664, matched without case. Longer names such as SYSTEMROOT or
// PROGRAM_FILES_COMMON fail.
TEST(PathNameChecksTest, FolderTokensAfterTheDriveType) {
  struct Case {
    const char16_t* path;
    bool system;
    bool programFiles;
  };
  const Case cases[] = {
      {u"3|SYSTEM|\\cmd.exe", true, false},
      {u"3|systemx86|\\cmd.exe", true, false},
      {u"3|SYSTEMARM|\\x", true, false},
      {u"3|SYSTEMX8664|\\x", true, false},
      {u"3|SYSTEMROOT|\\x", false, false},
      {u"3|PROGRAM_FILES|\\App\\a.exe", false, true},
      {u"3|Program_FilesX86|\\App", false, true},
      {u"3|PROGRAM_FILESARM|\\App", false, true},
      {u"3|PROGRAM_FILESX8664|\\App", false, true},
      {u"3|PROGRAM_FILES_COMMON|\\x", false, false},
      {u"|SYSTEM|\\x", false, false},  // the first character is skipped whatever it is
      {u"0|SYSTEM", false, false},     // the image "SYSTEM" has no closing bar
      {u"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(StartsWithSystemMacro(c.path), c.system);
    EXPECT_EQ(StartsWithProgramFilesMacro(c.path), c.programFiles);
  }
}

// The extension starts at the last dot of the last path segment. With no dot there,
// GetFileExtension gives "." and the dotless form gives an empty string, so a dot in a folder name
// counts for nothing.
TEST(PathNameChecksTest, FileExtensions) {
  struct Case {
    const char16_t* path;
    const char16_t* extension;
    const char16_t* withoutDot;
  };
  const Case cases[] = {
      // clang-format off
      {u"C:\\dir\\a.tar.gz", u".gz", u"gz"},          {u"C:\\dir.v2\\name", u".", u""},
      {u"a.tar.gz", u".gz", u"gz"},                   {u"C:\\dir\\.hidden", u".hidden", u"hidden"},
      {u"C:\\dir\\name.", u".", u""},                {u"", u".", u""},
      {u"C:\\dir\\", u".", u""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(GetFileExtension(c.path), c.extension);
    EXPECT_EQ(FileExtensionWithoutDot(c.path), c.withoutDot);
  }
}

// Each item is looked for as a substring without case; an empty list or empty text gives false.
TEST(PathNameChecksTest, ContainsAnyIgnoringCase) {
  const std::vector<std::u16string> items = {u"\\temp\\", u"Downloads"};
  EXPECT_TRUE(ContainsAnyNoCase(items, u"C:\\Users\\a\\TEMP\\x.exe"));
  EXPECT_TRUE(ContainsAnyNoCase(items, u"c:\\users\\a\\downloads"));
  EXPECT_FALSE(ContainsAnyNoCase(items, u"C:\\Users\\a\\Documents"));
  EXPECT_FALSE(ContainsAnyNoCase({}, u"anything"));
  EXPECT_FALSE(ContainsAnyNoCase(items, u""));
}

// IPv4 is written as four decimals, and IPv6 as eight groups of four lowercase hex digits with no
// zero groups dropped. Any length other than 4 or 16 gives an empty text.
TEST(ValueTextTest, IpAddresses) {
  const uint8_t v4[] = {192, 168, 0, 1};
  uint8_t loopback[16] = {};
  loopback[15] = 1;
  const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(IpAddressToText(v4, 4), u"192.168.0.1");
  EXPECT_EQ(IpAddressToText(loopback, 16), u"0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(IpAddressToText(v6, 16), u"fe80:0000:0000:0000:021a:2bff:fe3c:4d5e");
  EXPECT_EQ(IpAddressToText(v4, 3), u"");
  EXPECT_EQ(IpAddressToText(v6, 6), u"");
}

// Read from the cases, the flags act as bits: bit 0 drops the zero padding, bit 1 writes decimal
// and bit 2 adds 0x. So 255 becomes 0x255 with flags 7 and 00000255 with flags 2.
TEST(ValueTextTest, RegistryValues) {
  using namespace Vexo::Os;
  const uint8_t dword255[] = {0xFF, 0, 0, 0};
  const uint8_t bigEndian[] = {0x12, 0x34, 0x56, 0x78};
  // QWORD bytes are little-endian: EF CD AB 89 67 45 23 01 reads as 0x0123456789ABCDEF,
  // 81985529216486895 in decimal. The big-endian DWORD 12 34 56 78 reads as 0x12345678, which is
  // 305419896.
  const uint8_t qword[] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  const char16_t text[] = u"ab\0c";  // with an embedded NUL and its terminator
  const char16_t multi[] = u"x\0y\0";
  struct Case {
    const char* what;
    uint32_t type;
    const void* data;
    uint32_t size;
    uint32_t flags;
    std::u16string expected;
  };
  // Text sizes are in bytes: sizeof(text) is 10, five units, kept whole with the embedded NUL and
  // the terminator. 4 bytes give "ab", and 5 bytes still give two units. A size too short for the
  // number, a type without text, size 0 or null data each give an empty text.
  const Case cases[] = {
      {"dword, flags 0", REG_DWORD, dword255, 4, 0, u"000000FF"},
      {"dword, flags 4", REG_DWORD, dword255, 4, 4, u"0x000000FF"},
      {"dword, flags 3", REG_DWORD, dword255, 4, 3, u"255"},
      {"dword, flags 1", REG_DWORD, dword255, 4, 1, u"FF"},
      {"dword, flags 2", REG_DWORD, dword255, 4, 2, u"00000255"},
      {"dword, flags 5", REG_DWORD, dword255, 4, 5, u"0xFF"},
      {"dword, flags 7", REG_DWORD, dword255, 4, 7, u"0x255"},
      {"dword, too short", REG_DWORD, dword255, 3, 0, u""},
      {"big-endian dword", REG_DWORD_BIG_ENDIAN, bigEndian, 4, 0, u"12345678"},
      {"big-endian dword, decimal", REG_DWORD_BIG_ENDIAN, bigEndian, 4, 3, u"305419896"},
      {"qword", REG_QWORD, qword, 8, 0, u"0123456789ABCDEF"},
      {"qword, flags 4", REG_QWORD, qword, 8, 4, u"0x0123456789ABCDEF"},
      {"qword, decimal", REG_QWORD, qword, 8, 3, u"81985529216486895"},
      {"qword, too short", REG_QWORD, qword, 4, 0, u""},
      {"text with NULs", REG_SZ, text, sizeof(text), 0, std::u16string(u"ab\0c\0", 5)},
      {"expand text", REG_EXPAND_SZ, text, 4, 0, u"ab"},
      {"link", REG_LINK, text, 5, 0, u"ab"},  // an odd byte is no unit
      {"multi text", REG_MULTI_SZ, multi, sizeof(multi), 0, std::u16string(u"x\0y\0\0", 5)},
      {"binary", REG_BINARY, dword255, 4, 0, u""},
      {"none", REG_NONE, dword255, 4, 0, u""},
      {"size 0", REG_DWORD, dword255, 0, 0, u""},
      {"no data", REG_DWORD, nullptr, 4, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatRegistryValueText(c.type, c.data, c.size, c.flags), c.expected);
  }
  // Only the low byte is set and the others are zero, so flags 0 write 0x2A padded to 16 hex
  // digits.
  const uint8_t small[8] = {0x2A};  // a small number is padded to 16 digits
  EXPECT_EQ(FormatRegistryValueText(REG_QWORD, small, 8, 0), u"000000000000002A");
}

TEST(ValueTextTest, XmlNodeTexts) {
  // The UTF-8 bytes C3 A9 decode to U+00E9 and &amp; to '&'. Asking the root gives its
  // descendants' text, here the name's, while an empty element or null gives an empty string.
  const std::string document = "<root><name>caf\xC3\xA9 &amp; co</name><empty/></root>";
  KvlXmlDoc* parsed = XML_ParseMemory(document.data(), static_cast<int>(document.size()));
  ASSERT_NE(parsed, nullptr);
  KvlXmlNode* name = XML_NodeFirstChild(XML_DocGetRootElement(parsed));
  EXPECT_EQ(GetXmlNodeTextW(name), u"caf\u00E9 & co");
  EXPECT_EQ(GetXmlNodeTextW(XML_NodeNext(name)), u"");
  EXPECT_EQ(GetXmlNodeTextW(XML_DocGetRootElement(parsed)), u"caf\u00E9 & co");
  EXPECT_EQ(GetXmlNodeTextW(nullptr), u"");
  XML_FreeDoc(parsed);
}

// The text is split at ';' and each part is matched from its first character, without case,
// against the patterns. One matching part is enough; empty parts and parts with a leading space
// match nothing.
TEST(ScriptSnifferTest, PythonSource) {
  struct Case {
    const char16_t* text;
    bool python;
  };
  const Case cases[] = {
      {u"#!/usr/bin/python3\nprint(1)", true},
      {u"import os", true},
      {u"IMPORT sys", true},
      {u"x=1;import os", true},  // any part between ';'
      {u"def run(a):  pass", true},
      {u"for i in range(3):", true},
      {u"if a == b: go()", true},
      {u"else: stop()", true},
      {u"if __name__ == '__main__': main()", true},
      {u"items = []", true},
      {u"cmd.exe /c dir", false},
      {u" import os", false},  // the pattern starts at the part's start
      {u"for i in range(3)", false},
      {u";;;", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(IsPythonScriptText(c.text), c.python);
  }
}

// None of these texts holds a ';', so each text is a single part. The sniffer's answer must
// therefore equal whether any pattern matches the whole text under WildcardMatchRecursiveW.
TEST(ScriptSnifferTest, AgreesWithTheRecursiveMatcher) {
  const char16_t* patterns[] = {
      u"#!/usr/bin/python*",          u"import*", u"*def *(*):*", u"*for * in *:*", u"*if * == *:*", u"*else:*",
      u"if __name__ == '__main__':*", u"* = []*",
  };
  // Texts near the edges of the patterns: a missing space, colon or letter, changed case, and '*'
  // as ordinary text.
  const char16_t* texts[] = {
      u"def f(x):",
      u"deff(x):",
      u"def (): ",
      u"xdef a(b):c",
      u"def a(b)",
      u"DEF A(B):",
      u"for  in :",
      u"for x in y",
      u"xfor a in b:c",
      u"if  == :",
      u"if a = b:",
      u"IF A == B:",
      u"else:",
      u"elsE:x",
      u"els:",
      u" = []",
      u"a = [",
      u"a = [] + b",
      u"import",
      u"impor",
      u"#!/usr/bin/python",
      u"#!/usr/bin/pytho",
      u"if __name__ == '__main__':",
      u"if __name__ == \"__main__\":",
      u"",
      u"*",
      u"def * (*):*",
  };
  for (const char16_t* text : texts) {
    bool any = false;
    for (const char16_t* pattern : patterns) {
      any = any || WildcardMatchRecursiveW(text, pattern);
    }
    EXPECT_EQ(IsPythonScriptText(text), any) << testing::PrintToString(std::u16string(text));
  }
}

TEST(ScriptSnifferTest, LongCommandLineMadeOfPatternPieces) {
  // The pieces of the patterns over and over, never completed: a matcher
  // that tries every split of every '*' would not come back for hours.
  std::u16string text;
  // The 24-unit piece repeats until the text reaches 20000 units, which takes 834 pieces or 20016
  // units, and no piece is ever closed by "):".
  while (text.size() < 20000) {
    text += u"if a == def b(for c in d";
  }
  EXPECT_FALSE(IsPythonScriptText(text));
  // Appending "):" closes the last open "def b(", letting the def, for and if patterns match.
  EXPECT_TRUE(IsPythonScriptText(text + u"):"));
}

// A notification that holds one "OLEvent" value, or none; it counts the
// values given back.
class OlEventNotification final : public HostNotification {
 public:
  // Holds the record that GetValue hands out; with present false, every GetValue fails.
  explicit OlEventNotification(std::vector<uint8_t> record, bool present = true)
      : m_record(std::move(record)), m_present(present) {}

  // Reference counting does nothing, since the object lives on the test's stack.
  void AddRef() override {}
  uint32_t Release() override { return 1; }
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }
  uint32_t ReadFixedValue(const char16_t*, void*, uint32_t*) override { return VEXO_E_NO_ENTRY; }
  uint32_t GetCode() override { return 0x200014; }
  void MarkOrigin(uint32_t) override {}
  uint32_t AddValue(const char16_t*, const HostValueField*) override { return VEXO_E_FAIL; }
  // Only the name OLEvent is answered, with the record's own bytes, and each answer adds one to
  // handedOut. A missing record or any other name gives VEXO_E_NO_ENTRY without counting.
  uint32_t GetValue(const char16_t* name, HostValueField* value) override {
    if (!m_present || std::u16string_view(name) != u"OLEvent") {
      return VEXO_E_NO_ENTRY;
    }
    ++handedOut;
    *value = HostValueField{kHostValueBytes, static_cast<uint32_t>(m_record.size()), m_record.data()};
    return VEXO_OK;
  }
  // Counts every value given back, so a test can check that each value handed out comes back
  // exactly once.
  void FreeValue(HostValueField*) override { ++givenBack; }
  uint32_t SetValue(const char16_t*, const HostValueField*) override { return VEXO_E_FAIL; }
  uint32_t GetTag() override { return 0; }
  uint64_t GetEventId() override { return 1; }

  // Lets a test check that the held bytes point into the record itself.
  const uint8_t* Record() const { return m_record.data(); }

  int handedOut = 0;
  int givenBack = 0;

 private:
  std::vector<uint8_t> m_record;
  bool m_present;
};

// The first 32 bytes are the header: firstItem and currentItem both start 32 bytes into the value,
// where 0xAB was placed.
TEST(OlEventCursorTest, CursorStartsAfterTheHeader) {
  std::vector<uint8_t> record(48, 0);
  record[32] = 0xAB;
  OlEventNotification notification(record);
  OlEventInterface event = AcquireOlEventInterface(&notification);
  ASSERT_NE(event.cursor, nullptr);
  ASSERT_NE(event.value, nullptr);
  const auto* start = static_cast<const uint8_t*>(event.value->data);
  EXPECT_EQ(event.cursor->valueStart, start);
  EXPECT_EQ(event.cursor->firstItem, start + 32);
  EXPECT_EQ(event.cursor->currentItem, start + 32);
  EXPECT_EQ(*event.cursor->currentItem, 0xAB);
  // The value handed out with the cursor is given back by the caller, once.
  notification.FreeValue(event.value.get());
  EXPECT_EQ(notification.givenBack, 1);
}

TEST(OlEventCursorTest, MissingOrShortRecordGivesNothing) {
  OlEventNotification missing({}, false);
  OlEventInterface none = AcquireOlEventInterface(&missing);
  EXPECT_EQ(none.cursor, nullptr);
  EXPECT_EQ(none.value, nullptr);

  // A record that is exactly the header gives a cursor whose first item sits at the value's end.
  OlEventNotification header(std::vector<uint8_t>(32, 0));  // a header and no items
  OlEventInterface empty = AcquireOlEventInterface(&header);
  ASSERT_NE(empty.cursor, nullptr);
  EXPECT_EQ(empty.cursor->firstItem, empty.cursor->valueStart + 32);
  header.FreeValue(empty.value.get());

  // 31 bytes are one short of the header, so there is no cursor, and the value already taken is
  // given back before the call returns.
  OlEventNotification shortRecord(std::vector<uint8_t>(31, 0));
  OlEventInterface cut = AcquireOlEventInterface(&shortRecord);
  EXPECT_EQ(cut.cursor, nullptr);
  EXPECT_EQ(cut.value, nullptr);
  EXPECT_EQ(shortRecord.handedOut, 1);
  EXPECT_EQ(shortRecord.givenBack, 1);  // given back at once

  // A null notification is accepted and gives no cursor.
  EXPECT_EQ(AcquireOlEventInterface(nullptr).cursor, nullptr);
}

// The value held in place: the record's bytes while held, nothing for a
// missing or short value (given back at once), each value given back once.
TEST(OlEventCursorTest, HeldValueGivesTheRecordAndGivesItBackOnce) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool present;
    size_t bytes;
    int handedOut;
  };
  // A missing value is never handed out, and any value handed out is given back exactly once,
  // through Free or at the end of its scope.
  const Case cases[] = {
      {"missing", {}, false, 0, 0},
      {"shorter than the header", std::vector<uint8_t>(31, 1), true, 0, 1},
      {"a header alone", std::vector<uint8_t>(32, 1), true, 32, 1},
      {"a header and an item", std::vector<uint8_t>(48, 1), true, 48, 1},
  };
  for (const Case& c : cases) {
    OlEventNotification notification(c.record, c.present);
    {
      HeldOlEventValue held(&notification);
      EXPECT_EQ(held.Bytes().size(), c.bytes) << c.what;
      if (c.bytes != 0) {
        EXPECT_EQ(held.Bytes().data(), notification.Record()) << c.what;
        EXPECT_EQ(notification.givenBack, 0) << c.what;
        // Free gives the value back and empties Bytes, so the end of the scope does not give it
        // back a second time.
        held.Free();
        EXPECT_TRUE(held.Bytes().empty()) << c.what;
      }
    }
    EXPECT_EQ(notification.handedOut, c.handedOut) << c.what;
    EXPECT_EQ(notification.givenBack, c.handedOut) << c.what;
  }
  // Given back at the end of its scope when not freed before.
  OlEventNotification notification(std::vector<uint8_t>(40, 0));
  { HeldOlEventValue held(&notification); }
  EXPECT_EQ(notification.givenBack, 1);
  // A null notification gives empty bytes.
  EXPECT_TRUE(HeldOlEventValue(nullptr).Bytes().empty());
}

}  // namespace
