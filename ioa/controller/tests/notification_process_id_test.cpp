// The process id a notification names, by its code.
#include <gtest/gtest.h>

#include <functional>

#include "host/notification_object.h"
#include "ioa/controller/notification_process_id.h"
#include "ioa/controller/tests/controller_test_support.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;
using Host::NotificationObject;

// Injector detection code; its case expects the InterceptionPID value, like the injector report
// and anti-exploit codes.
constexpr uint32_t kInjectorCode = 0x11010001;

TEST(NotificationProcessIdTest, ByCode) {
  using Fill = std::function<void(NotificationObject&)>;
  // Builds a fill that stores an "OLEvent" record with the given operation id and acting process,
  // an image path and, when given, the target process item. The cases then show which of the two
  // ids each code takes.
  const auto withRecord = [](uint32_t operationId, uint64_t processId, std::optional<uint64_t> target) {
    return [=](NotificationObject& n) {
      OlEventBuilder record(0, operationId, processId);
      record.Text(kItemImagePath, u"C:\\a.exe");
      if (target) record.Number64(kItemTargetProcessId, *target);
      n.SetBytes(u"OLEvent", record.Record());
    };
  };
  // Each case holds a label for failure messages, the notification code, how to fill the
  // notification and the expected id.
  const struct {
    const char* what;
    uint32_t code;
    Fill fill;
    uint64_t expected;
  } cases[] = {
      {"injector report", 0x01018001, [](NotificationObject& n) { n.SetNumber(u"InterceptionPID", 71); }, 71},
      {"anti-exploit", 0x200061, [](NotificationObject& n) { n.SetNumber(u"InterceptionPID", 72); }, 72},
      {"AMSI with a 2-byte value", 0x200040, [](NotificationObject& n) { n.SetNumber16(u"InterceptionPID", 7); }, 0},
      {"injector detection", kInjectorCode, [](NotificationObject& n) { n.SetNumber(u"InterceptionPID", 73); }, 73},
      {"URL", 0x200018, [](NotificationObject& n) { n.SetNumber(u"ProcessPID", 74); }, 74},
      {"WMI client parent", 0x20002C, [](NotificationObject& n) { n.SetNumber(u"ClientParentProcessId", 75); }, 75},
      {"connection, 8 bytes", 0x20001E, [](NotificationObject& n) { n.SetNumber64(u"PID", 0x100000004ull); },
       0x100000004ull},
      {"connection, 4 bytes", 0x20001F, [](NotificationObject& n) { n.SetNumber(u"PID", 76); }, 0},
      {"login attempt", 0x200053, [](NotificationObject& n) { n.SetNumber64(u"ProcessId", 77); }, 77},
      {"process creation: the created process", 0x200014, withRecord(11001, 78, 79), 79},
      {"process creation without item 0x04", 0x200014, withRecord(11001, 78, std::nullopt), 0},
      {"other record: the acting process", 0x200054, withRecord(30014, 80, 81), 80},
      {"decoy incident", 0x04033001, withRecord(11005, 82, std::nullopt), 82},
      {"record missing", 0x200015, [](NotificationObject&) {}, 0},
      {"unlisted code", 0x20002E, [](NotificationObject& n) { n.SetNumber(u"InterceptionPID", 83); }, 0},
  };
  // The width of a value matters: a 2-byte InterceptionPID (0x200040) and a 4-byte PID (0x20001F)
  // both yield 0, while 0x20001E takes an 8-byte PID. After each lookup the notification must
  // report no outstanding values.
  for (const auto& c : cases) {
    auto notification = NotificationObject::Make(c.code);
    c.fill(*notification);
    EXPECT_EQ(GetNotificationProcessId(notification.get()), c.expected) << c.what;
    EXPECT_EQ(notification->OutstandingValues(), 0u) << c.what;
  }
  // A null notification yields 0.
  EXPECT_EQ(GetNotificationProcessId(nullptr), 0u);
}

// For detection codes, "InterceptionEvent" picks the field. 11001 takes ProcessPID, and 10001
// takes InterceptionPID. 11005 prefers ParentProcessPID, then InterceptionPID, then ProcessPID.
// 10011 falls back from InterceptionPID to ProcessPID but never to the parent, and an unknown
// event gives 0.
TEST(NotificationProcessIdTest, DetectionsByInterceptionEvent) {
  struct Values {
    std::optional<uint32_t> interception, process, parent;
  };
  const struct {
    uint32_t event;
    Values values;
    uint64_t expected;
  } cases[] = {
      {11001, {1, 2, 3}, 2},
      {11005, {1, 2, 3}, 3},
      {11005, {1, 2, std::nullopt}, 1},
      {11005, {std::nullopt, 2, std::nullopt}, 2},
      {10001, {1, 2, 3}, 1},
      {10011, {std::nullopt, 2, 3}, 2},
      {10011, {std::nullopt, std::nullopt, 3}, 0},
      {12345, {1, 2, 3}, 0},  // not an injector code: the first result is 0
  };
  // The same table holds for all three detection codes.
  for (uint32_t code : {0x200001u, 0x200002u, 0x200019u}) {
    for (const auto& c : cases) {
      auto n = NotificationObject::Make(code);
      n->SetNumber(u"InterceptionEvent", c.event);
      if (c.values.interception) n->SetNumber(u"InterceptionPID", *c.values.interception);
      if (c.values.process) n->SetNumber(u"ProcessPID", *c.values.process);
      if (c.values.parent) n->SetNumber(u"ParentProcessPID", *c.values.parent);
      EXPECT_EQ(GetNotificationProcessId(n.get()), c.expected) << code << " " << c.event;
    }
  }
  // 11003: the record's acting process; no "InterceptionEvent": 0.
  auto record = NotificationObject::Make(0x200001);
  // Event 11003 takes the record's acting process (90), not its target (91).
  record->SetNumber(u"InterceptionEvent", 11003);
  record->SetBytes(u"OLEvent", OlEventBuilder(0, 11001, 90).Number64(kItemTargetProcessId, 91).Record());
  EXPECT_EQ(GetNotificationProcessId(record.get()), 90u);
  // Without "InterceptionEvent" the result is 0, even with ProcessPID set.
  record->RemoveValue(u"InterceptionEvent");
  record->SetNumber(u"ProcessPID", 5);
  EXPECT_EQ(GetNotificationProcessId(record.get()), 0u);
}

}  // namespace
}  // namespace Vexo::IoaController
