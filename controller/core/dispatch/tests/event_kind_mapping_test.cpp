// The notification-to-kind mapping: its tables row by row, the values each
// code family reads (and what a value of the wrong size gives), and the
// tracked kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "controller/events/notification_table.h"
#include "host/notification_object.h"
#include "host/tests/ol_event_writer.h"

namespace Vexo::Controller {
namespace {

// Checks the behaviour-code table in three runs: 35 consecutive codes from 0x11010001 at indices 0
// to 34, four clipboard rows at 35 to 38, and 66 codes from 0x11030001 at 39 to 104, so 35 + 4 +
// 66 = 105 rows in all.
TEST(EventKindMappingTest, BehaviourCodeTableRowByRow) {
  const auto rows = BehaviourCodeRows();
  ASSERT_EQ(rows.size(), 105u);
  for (size_t i = 0; i < 35; ++i) {
    const uint32_t code = 0x11010001 + static_cast<uint32_t>(i);
    EXPECT_EQ(rows[i].code, code) << i;
    // In the first run every code maps to kind 43 except 0x1101000B, which is index 10 (0x11010001
    // + 10) and maps to 31.
    EXPECT_EQ(rows[i].kind, code == 0x1101000B ? 31u : 43u) << i;
  }
  // Only three detection ids of the first run are spot-checked here; index 10 carries 999999991,
  // the id the WSAStartup case below turns into kind 31. The next test checks all 35.
  EXPECT_EQ(rows[0].detection, 26273924u);
  EXPECT_EQ(rows[10].detection, 999999991u);
  EXPECT_EQ(rows[26].detection, 14687038u);
  const BehaviourCodeRow clipboard[] = {
      {45, 0x11020001, 19557701}, {43, 0x11020002, 26497409}, {43, 0x11020003, 26273918}, {43, 0x11020004, 26273919}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[35 + i].kind, clipboard[i].kind) << i;
    EXPECT_EQ(rows[35 + i].code, clipboard[i].code) << i;
    EXPECT_EQ(rows[35 + i].detection, clipboard[i].detection) << i;
  }
  // In the third run the detection id is the row's place within the run, i - 38. Index 39 has code
  // 0x11030001 and detection 1, and index 104 has 0x11030042 and detection 66.
  for (size_t i = 39; i < 105; ++i) {
    const uint32_t number = static_cast<uint32_t>(i - 38);
    EXPECT_EQ(rows[i].code, 0x11030000 + number) << i;
    // Only 0x1103003A, at index 96 (0x3A = 58, and 58 + 38 = 96), maps to 211; every other row of
    // the run maps to 204.
    EXPECT_EQ(rows[i].kind, rows[i].code == 0x1103003A ? 211u : 204u) << i;
    EXPECT_EQ(rows[i].detection, number) << i;
  }
}

// Ties the first run's 35 detection ids to the heuristic-hook list, so changing either one shows
// up here.
TEST(EventKindMappingTest, ExploitHookRowsCarryTheirDetectionIds) {
  const uint32_t expected[35] = {
      0x0190E884, 0x019F28F2, 0x018F4C82, 0x018F4C83, 0x0190E87C, 0x01A255E1, 0x01D70199, 0x01D706F7, 0x01EE7A09,
      0x01F065A6, 0x3B9AC9F7, 0x0124D337, 0x0124D338, 0x0124D339, 0x012A5C15, 0x012A5C16, 0x012A5C17, 0x0137F1B4,
      0x018F4CB7, 0x012A6061, 0x012A64AD, 0x012A64AE, 0x012A5C77, 0x01427001, 0x018F4C85, 0x018FB4C9, 0x00E01B3E,
      0x01DB3E0F, 0x01DD75B3, 0x01E9C45E, 0x02184E9E, 0x02196A75, 0x0294234B, 0x02960478, 0x02961B46,
  };
  const auto rows = BehaviourCodeRows();
  const auto hooks = HeuristicHookDetectionIds();
  for (size_t i = 0; i < 35; ++i) {
    EXPECT_EQ(rows[i].detection, expected[i]) << std::hex << rows[i].code;
    // Each is a DetectionID the detection-id rule knows, but the WSA-startup
    // and the one older id of 0x1101001B.
    const bool listed = std::find(hooks.begin(), hooks.end(), rows[i].detection) != hooks.end();
    // 33 of the 35 rows must find their id in the hook list. That is every row but 0x1101000B and
    // 0x1101001B, and the list's own length is 33.
    EXPECT_EQ(listed, rows[i].code != 0x1101000B && rows[i].code != 0x1101001B) << std::hex << rows[i].code;
  }
}

// The whole list is compared as a vector, so its order and its length both count; it stands in
// ascending order.
TEST(EventKindMappingTest, HeuristicHookListInOrder) {
  const std::vector<uint32_t> expected = {
      19190583, 19190584, 19190585, 19553301, 19553302, 19553303, 19553399, 19554401, 19555501, 19555502, 20443572,
      21131265, 26168450, 26168451, 26168453, 26168503, 26195145, 26273916, 26273924, 27207922, 27416033, 30867865,
      30869239, 31145487, 31290803, 32097374, 32406025, 32531878, 35147422, 35220085, 43262795, 43385976, 43391814};
  const auto list = HeuristicHookDetectionIds();
  EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.end()), expected);
}

TEST(EventKindMappingTest, TrackedKinds) {
  std::vector<uint32_t> tracked;
  // Counts the tracked kinds over 0 to 600 inclusive. The two loops below pin chosen kinds on each
  // side of the line, and kOperationLast is never tracked.
  for (uint32_t kind = 0; kind <= 600; ++kind) {
    if (IsImportantKind(kind)) tracked.push_back(kind);
  }
  EXPECT_EQ(tracked.size(), 69u);
  for (uint32_t kind : {0u, 12u, 15u, 31u, 36u, 37u, 53u, 69u, 82u, 88u, 200u, 204u, 211u}) {
    EXPECT_TRUE(IsImportantKind(kind)) << kind;
  }
  for (uint32_t kind : {13u, 14u, 20u, 32u, 40u, 42u, 70u, 71u, 80u, 83u, 89u, 199u, 212u, kOperationLast}) {
    EXPECT_FALSE(IsImportantKind(kind)) << kind;
  }
}

// Builds a notification whose named value is a single byte tagged as a 32-bit number; the cases
// below use it for "IsHeuHooks".
VexoPtr<Host::NotificationObject> WithByte(uint32_t code, const char16_t* name, uint8_t byte) {
  auto notification = Host::NotificationObject::Make(code);
  HostValueField field{kHostValueNumber32, 1, &byte};
  notification->SetValue(name, &field);
  return notification;
}

// Each case maps three ways: by code alone, by code with the record head read ahead, and as a
// tracked check that must agree with IsImportantKind of the expected kind.
TEST(EventKindMappingTest, KindOfEachCodeFamily) {
  struct Case {
    const char* what;
    VexoPtr<Host::NotificationObject> notification;
    uint32_t kind;
  };
  auto number = [](uint32_t code, const char16_t* name, uint32_t value) {
    auto notification = Host::NotificationObject::Make(code);
    notification->SetNumber(name, value);
    return notification;
  };
  auto record = [](uint32_t code, std::vector<uint8_t> bytes) {
    auto notification = Host::NotificationObject::Make(code);
    notification->SetBytes(u"OLEvent", bytes);
    return notification;
  };
  // With "IsHeuHooks" set, code 0x200060 gives 43 even for a DetectionID of 5, which the hook list
  // lacks. Code 0x200062 with 999999991 gives 31, so that id outranks the hooks flag.
  auto heuristic = WithByte(0x200060, u"IsHeuHooks", 1);
  heuristic->SetNumber(u"DetectionID", 5);
  auto wsaStartup = WithByte(0x200062, u"IsHeuHooks", 1);
  wsaStartup->SetNumber(u"DetectionID", 999999991);
  // The same EventId 9 gives 55 when set as a 32-bit number but kOperationLast when set in 16
  // bits.
  auto shortEventId = Host::NotificationObject::Make(0x20002A);
  shortEventId->SetNumber16(u"EventId", 9);
  // A record cut to 10 bytes maps to no kind, while its first 16 bytes still give code 0x200054
  // the kind 207 that the whole record gives.
  std::vector<uint8_t> tenBytes = Host::Testing::OLEventWriter(203, 1, 4).Bytes();
  tenBytes.resize(10);
  std::vector<uint8_t> sixteenBytes = Host::Testing::OLEventWriter(203, 1, 4).Bytes();
  sixteenBytes.resize(16);
  Case cases[] = {
      {"interception 11004", number(0x200001, u"InterceptionEvent", 11004), 61},
      {"interception 10002", number(0x200002, u"InterceptionEvent", 10002), kOperationLast},
      {"interception missing", Host::NotificationObject::Make(0x200001), kOperationLast},
      {"WMI 9", number(0x20002A, u"EventId", 9), 55},
      {"WMI 16-bit", std::move(shortEventId), kOperationLast},
      {"heuristic hooks", std::move(heuristic), 43},
      {"WSAStartup beats the hooks", std::move(wsaStartup), 31},
      {"listed hook", number(0x1018001, u"DetectionID", 19190583), 43},
      {"further hook", number(0x200060, u"DetectionID", 26497409), 43},
      {"clipboard paste", number(0x200060, u"DetectionID", 19557701), 45},
      {"unknown detection", number(0x200060, u"DetectionID", 1), kOperationLast},
      {"driver load", record(0x200054, Host::Testing::OLEventWriter(203, 1, 4).Bytes()), 207},
      {"image load", record(0x200054, Host::Testing::OLEventWriter(203, 1, 8).Bytes()), 203},
      {"behaviour record", record(0x200014, Host::Testing::OLEventWriter(17, 1, 8).Bytes()), 17},
      {"short record", record(0x200014, tenBytes), kOperationLast},
      {"type and process alone", record(0x200054, sixteenBytes), 207},
      {"no record", Host::NotificationObject::Make(0x200015), kOperationLast},
      {"fixed code", Host::NotificationObject::Make(0x201A001), 58},
      {"MITRE cmd", Host::NotificationObject::Make(0x1103003A), 211},
      {"past the table", Host::NotificationObject::Make(0x11030043), kOperationLast},
  };
  for (const Case& c : cases) {
    // Mapping with the code alone reads the notification itself; the call after it must reach the
    // same kind from a head read once.
    EXPECT_EQ(MapNotificationToEventKind(c.notification.get(), c.notification->GetCode()), c.kind) << c.what;
    // The same answer from the record's head read ahead.
    const OlEventHead head = ReadOlEventHead(c.notification.get());
    EXPECT_EQ(MapNotificationToEventKind(c.notification.get(), c.notification->GetCode(), head), c.kind) << c.what;
    // The tracked check with a head read ahead must say what IsImportantKind says of the expected
    // kind, including kOperationLast, which is untracked.
    EXPECT_EQ(IsImportantEventKind(c.notification.get(), head), IsImportantKind(c.kind)) << c.what;
  }
  // A null notification is never tracked. Code 0x200061 is tracked with no values set, because its
  // fixed kind 204 is tracked; 0x11030043 lies past the table and is not tracked.
  EXPECT_FALSE(IsImportantEventKind(nullptr));
  auto mitre = Host::NotificationObject::Make(0x200061);
  EXPECT_TRUE(IsImportantEventKind(mitre.get()));
  auto unknown = Host::NotificationObject::Make(0x11030043);
  EXPECT_FALSE(IsImportantEventKind(unknown.get()));
}

// The kinds the notification table gives, against the system's tables: each
// code's fixed kind, and the codes whose kind is read from a value. Every
// code is asked with all those values present, so that a code reading a
// value it should not is seen.
TEST(EventKindMappingTest, EachNotificationCodeHasTheSystemsKind) {
  struct ExpectedKind {
    uint32_t code;
    uint32_t kind;
  };
  // Codes whose kind stays the same whatever values the notification holds.
  const ExpectedKind fixed[] = {
      {0x100024, 40},  {0x100030, 83},  {0x20000B, 94},  {0x200013, 70},  {0x200018, 16},  {0x20001E, 24},
      {0x20001F, 41},  {0x200021, 44},  {0x200027, 53},  {0x20002B, 60},  {0x20002C, 54},  {0x20002E, 59},
      {0x20002F, 62},  {0x200030, 63},  {0x200032, 72},  {0x200033, 75},  {0x200034, 76},  {0x20003C, 77},
      {0x20003D, 78},  {0x20003E, 79},  {0x200040, 206}, {0x200050, 74},  {0x200051, 82},  {0x200053, 84},
      {0x200056, 85},  {0x200057, 86},  {0x20005B, 87},  {0x20005C, 88},  {0x200061, 204}, {0x200074, 90},
      {0x200076, 209}, {0x201A001, 58}, {0x300100C, 42}, {0x4017002, 89}, {0x401C00D, 97}, {0x4032001, 95},
      {0x4033001, 96},
  };
  // By "InterceptionEvent" 11004, "EventId" 9, a record of type 17 and
  // "DetectionID" 19190583.
  const ExpectedKind fromValues[] = {
      {0x200001, 61}, {0x200002, 61},  {0x20002A, 55}, {0x200014, 17}, {0x200015, 17},
      {0x200054, 17}, {0x1018001, 43}, {0x200060, 43}, {0x200062, 43},
  };
  // Gathers codes from the notification table and from both lists below, so a code may appear more
  // than once; a repeat only runs the same check again.
  std::vector<uint32_t> codes;
  for (const NotificationRow& row : NotificationRows()) codes.push_back(row.code);
  for (const ExpectedKind& row : fixed) codes.push_back(row.code);
  for (const ExpectedKind& row : fromValues) codes.push_back(row.code);
  for (uint32_t code : codes) {
    // A code in neither list must map to kOperationLast even with every value set.
    uint32_t expected = kOperationLast;
    for (const ExpectedKind& row : fixed) expected = row.code == code ? row.kind : expected;
    for (const ExpectedKind& row : fromValues) expected = row.code == code ? row.kind : expected;
    auto notification = Host::NotificationObject::Make(code);
    // All four values are set on every code, so a fixed-kind code that read one of them would show
    // a different kind.
    notification->SetNumber(u"InterceptionEvent", 11004);
    notification->SetNumber(u"EventId", 9);
    notification->SetBytes(u"OLEvent", Host::Testing::OLEventWriter(17, 1, 8).Bytes());
    notification->SetNumber(u"DetectionID", 19190583);
    EXPECT_EQ(MapNotificationToEventKind(notification.get(), code), expected) << std::hex << code;
    const OlEventHead head = ReadOlEventHead(notification.get());
    EXPECT_EQ(MapNotificationToEventKind(notification.get(), code, head), expected) << std::hex << code;
  }
}

}  // namespace
}  // namespace Vexo::Controller
