// The detection-settings document: what is stored per detection, what is
// skipped, the notification pairs and the fixed notification table; the
// process-name checksum of the hook exclusions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "controller/rules/detection_settings.h"
#include "controller/rules/hook_exclusions.h"
#include "controller/rules/tests/rules_test_support.h"

namespace {

using namespace Vexo::Controller;

struct Parsed {
  DetectionMap detections;
  NotificationIdSet notifications;
  NotificationIdSet decorations;
  bool ok = false;
};

Parsed Parse(const std::string& text) {
  Parsed parsed;
  parsed.ok = ParseDetectionSettings(text, &parsed.detections, &parsed.notifications, &parsed.decorations);
  return parsed;
}

TEST(DetectionSettings, FixtureRecords) {
  const Parsed parsed = Parse(RulesTest::ReadFixture("detections_r15.xml"));
  ASSERT_TRUE(parsed.ok);
  const DetectionMap& d = parsed.detections;
  // Ignore entries, IDs without digits, Dets without ID and other elements
  // are not stored.
  EXPECT_EQ(d.count(102), 0u);
  EXPECT_EQ(d.count(111), 0u);
  EXPECT_EQ(d.size(), 12u);

  EXPECT_EQ(d.at(101).fileAction, kActionNotSet);
  EXPECT_EQ(d.at(101).ruleIndex, 1);
  EXPECT_EQ(d.at(104).behaviourIndex, 2);
  EXPECT_EQ(d.at(104).ruleIndex, 6);
  EXPECT_EQ(d.at(106).minVersion, "03.20.00.0000");
  EXPECT_TRUE(d.at(107).requiresDataControl);
  EXPECT_FALSE(d.at(100).requiresDataControl);

  // Malformed rule and behaviour degrade to -1; Send is an action here.
  const DetectionSetting& odd = d.at(110);
  EXPECT_EQ(odd.fileAction, kActionSend);
  EXPECT_EQ(odd.ruleIndex, -1);
  EXPECT_EQ(odd.behaviourIndex, -1);
  // The first Exception of an action wins, names are upper-cased and empty
  // pieces dropped; an unknown action is ignored.
  ASSERT_EQ(odd.exceptions.size(), 2u);
  EXPECT_EQ(odd.exceptions.at(kActionNotify), (std::set<std::string>{"A.EXE", "B.EXE"}));
  EXPECT_EQ(odd.exceptions.at(kActionBlock), (std::set<std::string>{"E&F.EXE"}));

  // A later Det of the same ID replaces the earlier one whole.
  EXPECT_EQ(d.at(112).fileAction, kActionDump);
  EXPECT_EQ(d.at(112).ruleIndex, 2);

  EXPECT_EQ(parsed.notifications, (NotificationIdSet{{0, 67}, {0x11020004, 0x0190E87F}, {0x11030028, 40}}));
  EXPECT_EQ(parsed.decorations, (NotificationIdSet{{0x11020003, 0x0190E87E}}));
}

TEST(DetectionSettings, MalformedDocumentLeavesEverythingEmpty) {
  for (const char* text : {"", "<a><b></a>", "not xml"}) {
    const Parsed parsed = Parse(text);
    EXPECT_FALSE(parsed.ok) << text;
    EXPECT_TRUE(parsed.detections.empty());
    EXPECT_TRUE(parsed.notifications.empty());
  }
}

TEST(DetectionSettings, NotificationTable) {
  const struct {
    uint32_t id;
    uint32_t code;
  } cases[] = {{0x0190E884, 0x11010001},
               {0x02961B46, 0x11010023},
               {0x0190E87F, 0x11020004},
               {1, 0x11030001},
               {40, 0x11030028},
               {66, 0x11030042},
               {67, 0},
               {0, 0},
               {0x12345678, 0}};
  for (const auto& c : cases) EXPECT_EQ(NotificationCodeOfDetection(c.id), c.code) << c.id;
}

TEST(DetectionSettings, ActionKeywords) {
  const struct {
    const char* text;
    bool withSend;
    uint8_t action;
  } cases[] = {{"Ignore", true, 0},  {"0", false, 0},   {"Block", true, 1},   {"2", true, 2},
               {"Dump", false, 3},   {"Send", true, 4}, {"Send", false, 255}, {"4", false, 255},
               {"block", true, 255}, {"", true, 255},   {nullptr, true, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(ActionFromKeyword(c.text, c.withSend), c.action) << (c.text ? c.text : "(null)");
  }
}

TEST(HookExclusions, ProcessNameChecksumIsStandardCrcOfUpperCasedUtf16) {
  const unsigned char bytes[] = {'A', 0, '.', 0, 'E', 0, 'X', 0, 'E', 0};
  const uint32_t expected = static_cast<uint32_t>(crc32(0, bytes, sizeof bytes));
  EXPECT_EQ(ProcessNameChecksum(u"a.exe"), expected);
  EXPECT_EQ(ProcessNameChecksum(u"A.Exe"), expected);
}

}  // namespace

namespace {

// The excluded account of detection 0x012A5C16 is the deployment's setting.
TEST(DetectionSettings, ExcludedAccountComesFromTheSetting) {
  ::unsetenv("VEXO_EXCLUDED_ACCOUNT_ID");
  EXPECT_EQ(Vexo::Controller::ExcludedAccountId(), "");
  ::setenv("VEXO_EXCLUDED_ACCOUNT_ID", "CUSTOMER-0042", 1);
  EXPECT_EQ(Vexo::Controller::ExcludedAccountId(), "CUSTOMER-0042");
  ::unsetenv("VEXO_EXCLUDED_ACCOUNT_ID");
}

}  // namespace
