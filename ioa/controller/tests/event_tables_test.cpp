// The fixed tables: the operation type of a notification, the evaluated
// operations, the vocabulary names and the event factory's rows.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host/notification_object.h"
#include "ioa/controller/event_factory.h"
#include "ioa/controller/event_vocabulary.h"
#include "ioa/controller/notification_operation.h"
#include "ioa/controller/ol_event_value.h"
#include "ioa/controller/tests/controller_test_support.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;

// Each test starts from an empty notification of one code and sets only the values its case needs,
// so nothing else is there to be read.
VexoPtr<Host::NotificationObject> Notification(uint32_t code) { return Host::NotificationObject::Make(code); }

// Code 0x200060 is typed from DetectionID and IsHeuHooks together: id 12345 answers 556 without
// the flag but 43 with it, while ids such as 26273918 answer 43 without it.
TEST(NotificationOperationTest, DetectionNotificationsByIdAndHeuristicFlag) {
  const struct {
    uint32_t detectionId;
    bool heuHooks;
    uint32_t type;
  } cases[] = {
      {26273918, false, 43}, {12345, false, 556}, {19557701, true, 45},
      {999999991, true, 31}, {12345, true, 43},   {43391814, false, 43},
  };
  for (const auto& c : cases) {
    auto notification = Notification(0x200060);
    notification->SetNumber(u"DetectionID", c.detectionId);
    notification->SetByte(u"IsHeuHooks", c.heuHooks ? 1 : 0);
    EXPECT_EQ(GetNotificationOperationType(notification.get(), 0x200060), c.type) << c.detectionId;
  }
}

// Code 0x200001 answers 38 only for InterceptionEvent 11002; another value such as 7 falls back to
// 556, the type the vocabulary names OPERATION_LAST.
TEST(NotificationOperationTest, ValuesThatDecideTheType) {
  auto av = Notification(0x200001);
  av->SetNumber(u"InterceptionEvent", 11002);
  EXPECT_EQ(GetNotificationOperationType(av.get(), 0x200001), 38u);
  av->SetNumber(u"InterceptionEvent", 7);
  EXPECT_EQ(GetNotificationOperationType(av.get(), 0x200001), 556u);

  // Code 0x20002A reads EventId as a four-byte number, and 10 gives type 56.
  auto wmi = Notification(0x20002A);
  wmi->SetNumber(u"EventId", 10);
  EXPECT_EQ(GetNotificationOperationType(wmi.get(), 0x20002A), 56u);
  wmi->SetNumber16(u"EventId", 10);  // not a 4-byte value
  // The same 10 stored in 16 bits is not read, so the answer falls back to 556.
  EXPECT_EQ(GetNotificationOperationType(wmi.get(), 0x20002A), 556u);

  // The behaviour record's header: its low 16 bits; an image load of the
  // System process is a driver load.
  auto record = Notification(kBehaviourNotification);
  // 0x50000 | 203 is 0x500CB; its low 16 bits give 203, and process id 4 turns that image load
  // into 207, while process id 8 below leaves 203.
  record->SetBytes(u"OLEvent", OlEventBuilder(0x50000 | 203, 11005, 4).Record());
  EXPECT_EQ(GetNotificationOperationType(record.get(), kBehaviourNotification), 207u);
  record->SetBytes(u"OLEvent", OlEventBuilder(203, 11005, 8).Record());
  EXPECT_EQ(GetNotificationOperationType(record.get(), kBehaviourNotification), 203u);
  // Without an OLEvent value there is no header to read, so the answer is 556.
  EXPECT_EQ(GetNotificationOperationType(Notification(kBehaviourNotification).get(), kBehaviourNotification), 556u);
}

// Every code of the host's block and the codes beside it: the fixed rows
// give their type, any other code none (without a notification to read,
// the rows decided by a value give none either).
TEST(NotificationOperationTest, FixedTypesOfEveryCodeOfTheHostsBlock) {
  // Every code whose type the code alone fixes; any code missing here is expected to answer 556.
  const std::pair<uint32_t, uint32_t> fixed[] = {
      {0x100024, 40},  {0x100030, 83},  {0x20000B, 94},  {0x200013, 70},  {0x200018, 16},  {0x20001E, 24},
      {0x20001F, 41},  {0x200021, 44},  {0x200027, 53},  {0x20002B, 60},  {0x20002C, 54},  {0x20002E, 59},
      {0x20002F, 62},  {0x200030, 63},  {0x200032, 72},  {0x200033, 75},  {0x200034, 76},  {0x20003C, 77},
      {0x20003D, 78},  {0x20003E, 79},  {0x200040, 206}, {0x200050, 74},  {0x200051, 82},  {0x200053, 84},
      {0x200056, 85},  {0x200057, 86},  {0x20005B, 87},  {0x20005C, 88},  {0x200061, 204}, {0x200074, 90},
      {0x200076, 209}, {0x201A001, 58}, {0x300100C, 42}, {0x4017002, 89}, {0x401C00D, 97}, {0x4032001, 95},
      {0x4033001, 96},
  };
  // Linear search: 0x200076 finds 209, while 0x200001 finds nothing and expects 556.
  const auto expected = [&](uint32_t code) {
    for (const auto& [fixedCode, type] : fixed) {
      if (fixedCode == code) return type;
    }
    return 556u;
  };
  // Both ends of the 32-bit range, the codes just outside the 0x200000 block and the fixed codes
  // lying elsewhere.
  std::vector<uint32_t> codes = {0,         0x100024,  0x100030,  0x1FFFFF,  0x200100,  0x201A001, 0x300100C,
                                 0x4017002, 0x401C00D, 0x4032001, 0x4033001, 0x1018001, 0xFFFFFFFF};
  // All 256 codes from 0x200000 to 0x2000FF, so a fixed code in the block missing from the table
  // above fails here.
  for (uint32_t low = 0; low <= 0xFF; ++low) codes.push_back(0x200000 + low);
  // A null notification leaves only the code to decide the type.
  for (uint32_t code : codes)
    EXPECT_EQ(GetNotificationOperationType(nullptr, code), expected(code)) << std::hex << code;
}

// Of the 243 codes with lows 0 to 0x50 in the three families, exactly 105 must count as injector
// codes.
TEST(NotificationOperationTest, InjectorCodes) {
  size_t codes = 0;
  for (uint32_t family : {0x11010000u, 0x11020000u, 0x11030000u}) {
    for (uint32_t low = 0; low <= 0x50; ++low) codes += IsInjectorDetectionCode(family + low) ? 1 : 0;
  }
  EXPECT_EQ(codes, 105u);
  EXPECT_EQ(GetNotificationOperationType(nullptr, 0x1101000B), 31u);
  EXPECT_EQ(GetNotificationOperationType(nullptr, 0x11010023), 43u);
  EXPECT_EQ(GetNotificationOperationType(nullptr, 0x11020001), 45u);
  EXPECT_EQ(GetNotificationOperationType(nullptr, 0x1103003A), 211u);
  EXPECT_EQ(GetNotificationOperationType(nullptr, 0x11030042), 204u);
  // 0x11030043, one past 0x11030042 which gives 204, answers 556.
  EXPECT_EQ(GetNotificationOperationType(nullptr, 0x11030043), 556u);
}

// Each case's header type is tested alone; the runs show, for example, 12 and 15 evaluated but 13
// and 14 not.
TEST(NotificationOperationTest, EvaluatedOperations) {
  const struct {
    uint32_t headerType;
    bool evaluated;
  } cases[] = {// Each run of evaluated types from its first to its last, and the types beside it.
               // clang-format off
      {0, true},    {12, true},   {13, false},  {14, false},  {15, true},   {19, true},   {20, false},
      {23, false},  {24, true},   {26, true},   {27, false},  {30, false},  {31, true},   {32, false},
      {33, true},   {34, false},  {35, false},  {36, true},   {37, true},   {38, false},  {39, true},
      {40, false},  {41, true},   {42, false},  {43, true},   {44, false},  {52, false},  {53, true},
      {69, true},   {70, false},  {71, false},  {72, true},   {74, true},   {75, false},  {76, false},
      {77, true},   {79, true},   {80, false},  {81, false},  {82, true},   {83, false},  {84, true},
      {88, true},   {89, false},  {199, false}, {200, true},  {211, true},  {212, false}, {255, false},
               // clang-format on
               {256, false},
               {556, false},
               {0xFFFF, false}};
  for (const auto& c : cases) {
    auto notification = Notification(kBehaviourNotification);
    // Operation id 0 and process id 8 in every case; only the header type varies.
    notification->SetBytes(u"OLEvent", OlEventBuilder(c.headerType, 0, 8).Record());
    EXPECT_EQ(IsEvaluatedOperation(notification.get()), c.evaluated) << c.headerType;
    // Asked of the memo that kept the header read for the notification.
    const OlEventHeaderMemo memo(notification.get());
    { const OlEventValue value(notification.get()); }
    // The memo is built before an OlEventValue for the same notification is made and destroyed,
    // and its answer must still match the plain call.
    EXPECT_EQ(IsEvaluatedOperation(notification.get(), &memo), c.evaluated) << c.headerType;
    // Another notification is read for itself, whatever the memo kept.
    auto other = Notification(kBehaviourNotification);
    // The other notification gets type 13 when the case is evaluated and type 0 otherwise, so an
    // answer borrowed from the memo would fail.
    other->SetBytes(u"OLEvent", OlEventBuilder(c.evaluated ? 13 : 0, 0, 8).Record());
    EXPECT_EQ(IsEvaluatedOperation(other.get(), &memo), !c.evaluated) << c.headerType;
  }
  EXPECT_FALSE(IsEvaluatedOperation(nullptr));
}

// A code without a name answers an empty text rather than failing.
TEST(VocabularyTest, Names) {
  EXPECT_EQ(GetOperationTypeName(89), u"ERROR");
  EXPECT_EQ(GetOperationTypeName(556), u"OPERATION_LAST");
  EXPECT_EQ(GetOperationTypeName(205), u"MITRE_REGISTRY");
  EXPECT_EQ(GetOperationIdName(10014), u"");
  EXPECT_EQ(GetOperationIdName(41006), u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_SELFPROTECTION");
  EXPECT_EQ(GetNotificationName(0x20005B), u"NOTIFICATION_ID_INTERCEPTION_MAPI_IN_MSG_HYPERLINKS");
  // 0x20005D has no name, though 0x20005B beside it has one.
  EXPECT_EQ(GetNotificationName(0x20005D), u"");
}

TEST(EventFactoryTest, RowsFollowTheAgentVersionAndDetectionConfiguration) {
  // With the second flag false and no detection list: 26 rows, 0x200060 an anti-exploit event,
  // 0x1018001 absent.
  const EventFactoryMap older = EventFactoryMap::Build(true, false, nullptr);
  EXPECT_EQ(older.Size(), 26u);
  ASSERT_NE(older.Find(0x200060), nullptr);
  EXPECT_EQ(older.Find(0x200060)->eventClass, EventClass::AntiExploit);
  EXPECT_EQ(older.Find(0x1018001), nullptr);
  EXPECT_EQ(older.Find(0x20005B), nullptr);  // a name but no class

  const std::vector<uint32_t> detections = {0x11010001, 0x11030003};
  // With the second flag true, 0x200060 drops out, 0x1018001 comes in and the listed code
  // 0x11030003 gets the Inyector class.
  const EventFactoryMap newer = EventFactoryMap::Build(true, true, &detections);
  EXPECT_EQ(newer.Find(0x200060), nullptr);
  ASSERT_NE(newer.Find(0x1018001), nullptr);
  EXPECT_EQ(newer.Find(0x11030003)->eventClass, EventClass::Inyector);

  // The same flags without a detection list give 24 rows.
  EXPECT_EQ(EventFactoryMap::Build(true, true, nullptr).Size(), 24u);
  EXPECT_EQ(newer.Find(0x200015)->eventClass, EventClass::Orlenda);

  const EventEnvironment environment;
  // A null notification yields no event.
  EXPECT_EQ(CreateEventFromNotification(nullptr, nullptr, older, environment), nullptr);
}

}  // namespace
}  // namespace Vexo::IoaController
