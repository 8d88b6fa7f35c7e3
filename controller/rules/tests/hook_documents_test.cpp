// The hooking component's documents: exact texts, and attribute values that
// cannot break the document.
#include <gtest/gtest.h>

#include "controller/rules/hook_documents.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/text/text_encoding.h"

namespace {

using namespace Vexo::Controller;

// Fixes the exact anti-exploit text for one record with a plain override and one with two
// exception groups. The expected text shows an empty group still written as an empty Exception
// element, the names sorted and joined by '|', and one Exclusion element per path in the order
// given.
TEST(HookDocuments, AntiExploitDocumentText) {
  HookExclusionState state;
  state.injectMode = 2;
  ExclusionRecord plain;
  plain.detectionId = 7;
  plain.overrideAction = kActionBlock;
  state.records[7] = plain;
  ExclusionRecord grouped;
  grouped.detectionId = 9;
  grouped.overrideAction = kActionNotify;
  grouped.groupCount = 2;
  grouped.groups[kActionDump] = {};
  // Hashes are expected as eight upper-case hex digits, zero-padded: 0x1A2B is written as
  // 00001A2B.
  grouped.groups[kActionNotify] = {0x1A2B, 0xFFFFFFFF};
  state.records[9] = grouped;
  // Given as B then A; the expected procnames are "A.EXE|B.EXE".
  state.processNames = {u"B.EXE", u"A.EXE"};
  state.consoleExclusions[5] = {u"CMD.EXE", u"PS.EXE"};

  EXPECT_EQ(Utf16ToUtf8(WriteAntiExploitConfig(state, {u"C:\\X", u"D:\\Y"})),
            "<AntiExploitConfig><Version>1</Version><InjectMode>2</InjectMode><Detections>"
            "<Det ID=\"7\" Action=\"Block\"/>"
            "<Det ID=\"9\" Action=\"Notify\"><Exception Action=\"Notify\"><Hash crc=\"00001A2B\"/>"
            "<Hash crc=\"FFFFFFFF\"/></Exception><Exception Action=\"Dump\"></Exception></Det>"
            "</Detections><Exclusions><Exclusion procnames=\"A.EXE|B.EXE\"/><Exclusion path=\"C:\\X\"/>"
            "<Exclusion path=\"D:\\Y\"/></Exclusions><ConsoleExclusions>"
            "<Det ID=\"5\" procnames=\"CMD.EXE|PS.EXE\"/></ConsoleExclusions></AntiExploitConfig>");

  // Without records or names: no Detections element, empty procnames.
  EXPECT_EQ(Utf16ToUtf8(WriteAntiExploitConfig(HookExclusionState{}, {})),
            "<AntiExploitConfig><Version>1</Version><InjectMode>0</InjectMode><Exclusions>"
            "<Exclusion procnames=\"\"/></Exclusions><ConsoleExclusions></ConsoleExclusions></AntiExploitConfig>");
}

// A detection with kActionNotSet is left out. Each exception set becomes one Exclusion, with its
// names sorted and joined by '|'. The space before '>' is part of the exact expected text.
TEST(HookDocuments, InjectorDocumentText) {
  DetectionMap detections;
  detections[3].effectiveAction = kActionIgnore;
  detections[4].effectiveAction = kActionSend;
  detections[4].exceptions[kActionNotify] = {"B.EXE", "A.EXE"};
  detections[4].exceptions[kActionBlock] = {"C.EXE"};
  detections[5].effectiveAction = kActionNotSet;  // not written
  EXPECT_EQ(WriteInyectorConfig(detections),
            "<InyectorConfig><Version>1</Version><Detections>"
            "<Det ID=\"3\" Action=\"Ignore\"></Det>"
            "<Det ID=\"4\" Action=\"Send\"><Exclusions>"
            "<Exclusion Action=\"Block\" procnames=\"C.EXE\" ></Exclusion>"
            "<Exclusion Action=\"Notify\" procnames=\"A.EXE|B.EXE\" ></Exclusion>"
            "</Exclusions></Det></Detections></InyectorConfig>");
}

// The characters & " < > in a process name, a path and an injector name must be written as
// entities, and each result must still parse as XML.
TEST(HookDocuments, AttributeValuesAreEscaped) {
  HookExclusionState state;
  state.processNames = {u"A&\"<>.EXE"};
  const std::string ae = Utf16ToUtf8(WriteAntiExploitConfig(state, {u"C:\\R&D\\<x>"}));
  EXPECT_NE(ae.find("procnames=\"A&amp;&quot;&lt;&gt;.EXE\""), std::string::npos) << ae;
  EXPECT_NE(ae.find("path=\"C:\\R&amp;D\\&lt;x&gt;\""), std::string::npos) << ae;
  // Parsing proves that the escaping keeps the whole document well-formed, not just the two
  // substrings found above.
  EXPECT_TRUE(XmlDocument(ae).Parsed());

  DetectionMap detections;
  detections[1].effectiveAction = kActionBlock;
  detections[1].exceptions[kActionBlock] = {"R&D.EXE"};
  const std::string injector = WriteInyectorConfig(detections);
  // Exception names in the injector document are escaped in the same way.
  EXPECT_NE(injector.find("procnames=\"R&amp;D.EXE\""), std::string::npos);
  XmlDocument parsed(injector);
  ASSERT_TRUE(parsed.Parsed());
}

}  // namespace
