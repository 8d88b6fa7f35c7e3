// The IOC-match and mail events filled from host notifications, by table:
// present, empty, short and missing values.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_ioc_match.h"
#include "controller/events/event_mapi.h"
#include "events_test_support.h"
#include "host/notification_object.h"

namespace EventsTest {
namespace {

using Vexo::Controller::CreateEventIOCMatch;
using Vexo::Controller::CreateEventMAPI;
using Vexo::Host::NotificationObject;

// CreateEventMAPI fills the mail fields only for this code; under 0x200034 it fills nothing.
constexpr uint32_t kMailCode = 0x200033;

// Eight little-endian bytes, the width the mail dates are read from.
std::vector<uint8_t> Bytes64(uint64_t value) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// Stages the test machine before each test, as the other event tests do.
class IocMailEventsTest : public EventsTestBase {
 protected:
  void SetUp() override {
    EventsTestBase::SetUp();
    Stage(EventsMachine());
  }
};

TEST_F(IocMailEventsTest, IocMatchTakesItsTextAndEventId) {
  // Code 0x100024 copies the IOCMatch text and the notification's event id into the event.
  auto notification = NotificationObject::Make(0x100024);
  notification->SetEventId(41);
  notification->SetText(u"IOCMatch", u"rule 7: evil.example");
  auto event = CreateEventIOCMatch(notification.get(), 0x100024);
  EXPECT_EQ(event->GetOperationType(), 40u);
  EXPECT_EQ(event->GetEventId(), 41u);
  EXPECT_EQ(Narrow(event->GetIocMatch()), "rule 7: evil.example");

  // Without an IOCMatch value the text stays empty, with no "<unknown>" placeholder as the mail
  // fields have.
  auto empty = NotificationObject::Make(0x100024);
  EXPECT_TRUE(CreateEventIOCMatch(empty.get(), 0x100024)->GetIocMatch().empty());
}

TEST_F(IocMailEventsTest, MailFieldsByTable) {
  struct Row {
    const char* name;
    std::function<void(NotificationObject&)> given;
    std::function<void(const Vexo::Controller::CEventBase&)> expect;
  };
  const std::vector<Row> rows = {
      {"every value",
       [](NotificationObject& n) {
         n.SetText(u"InterceptionMapiMsgId", u"<m1@x>");
         n.SetNumber(u"InterceptionMapiMsgDirection", 2);
         n.SetText(u"InterceptionMapiMsgFrom", u"a@x");
         n.SetText(u"InterceptionMapiMsgTo", u"b@x");
         n.SetText(u"InterceptionMapiSubject", u"hello");
         n.SetBytes(u"InterceptionMapiSendDate", Bytes64(0x01D0000000000001));
         n.SetBytes(u"InterceptionMapiReceiveDate", Bytes64(0x01D0000000000002));
         // The attachment name is stored twice, as the attachment name and as the target path.
         n.SetText(u"InterceptionMapiAttachName", u"C:\\Users\\alice\\Documents\\a.doc");
         // The body is copied as given (3 bytes). With no InterceptedMD5 present, the digest is
         // computed from these bytes.
         n.SetBytes(u"InterceptionBuffer", {'a', 'b', 'c'});
       },
       [](const Vexo::Controller::CEventBase& e) {
         EXPECT_EQ(Narrow(e.GetMailMessageId()), "<m1@x>");
         EXPECT_EQ(e.GetMailDirection(), 2u);
         EXPECT_EQ(Narrow(e.GetMailFrom()), "a@x");
         EXPECT_EQ(Narrow(e.GetMailTo()), "b@x");
         EXPECT_EQ(Narrow(e.GetMailSubject()), "hello");
         EXPECT_EQ(e.GetMailSendDate(), 0x01D0000000000001u);
         EXPECT_EQ(e.GetMailReceiveDate(), 0x01D0000000000002u);
         EXPECT_EQ(Narrow(e.GetMailAttachmentName()), "C:\\Users\\alice\\Documents\\a.doc");
         EXPECT_EQ(Narrow(e.GetTargetPath()), "C:\\Users\\alice\\Documents\\a.doc");
         ASSERT_EQ(e.GetMailBodySize(), 3u);
         EXPECT_EQ(e.GetMailBodyData()[2], 'c');
         // RFC 1321 test vector of "abc".
         EXPECT_EQ(Narrow(e.GetMailBodyMd5()), "900150983cd24fb0d6963f7d28e17f72");
       }},
      {"missing and empty values", [](NotificationObject& n) { n.SetText(u"InterceptionMapiSubject", u""); },
       [](const Vexo::Controller::CEventBase& e) {
         // Missing texts and empty texts alike become "<unknown>", but the target path stays empty
         // instead of taking the placeholder.
         EXPECT_EQ(Narrow(e.GetMailMessageId()), "<unknown>");
         EXPECT_EQ(Narrow(e.GetMailSubject()), "<unknown>");
         EXPECT_EQ(Narrow(e.GetMailAttachmentName()), "<unknown>");
         EXPECT_TRUE(e.GetTargetPath().empty());
         EXPECT_EQ(e.GetMailDirection(), 0u);
         EXPECT_EQ(e.GetMailSendDate(), 0u);
         // Without InterceptionBuffer the body data is null and the digest is 32 '0' characters.
         EXPECT_EQ(e.GetMailBodyData(), nullptr);
         EXPECT_EQ(Narrow(e.GetMailBodyMd5()), std::string(32, '0'));
       }},
      {"short date and a 15-byte digest",
       [](NotificationObject& n) {
         // A 3-byte date is dropped, giving 0. A 15-byte digest is not taken, so the digest is
         // computed from the "abc" body instead.
         n.SetBytes(u"InterceptionMapiSendDate", {1, 2, 3});
         n.SetBytes(u"InterceptedMD5", std::vector<uint8_t>(15, 0xAA));
         n.SetBytes(u"InterceptionBuffer", {'a', 'b', 'c'});
       },
       [](const Vexo::Controller::CEventBase& e) {
         EXPECT_EQ(e.GetMailSendDate(), 0u);
         EXPECT_EQ(Narrow(e.GetMailBodyMd5()), "900150983cd24fb0d6963f7d28e17f72");
       }},
      {"the given digest wins over the body",
       [](NotificationObject& n) {
         // A 16-byte InterceptedMD5 is used in place of the body's digest and written as lowercase
         // hex, "ab" for each 0xAB byte.
         n.SetBytes(u"InterceptedMD5", std::vector<uint8_t>(16, 0xAB));
         n.SetBytes(u"InterceptionBuffer", {'a'});
       },
       [](const Vexo::Controller::CEventBase& e) {
         std::string expected;
         for (int i = 0; i < 16; ++i) expected += "ab";
         EXPECT_EQ(Narrow(e.GetMailBodyMd5()), expected);
       }},
  };
  // Each row gets a fresh notification with event id 5, and every row must give operation type 75
  // and carry that id.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto notification = NotificationObject::Make(kMailCode);
    notification->SetEventId(5);
    row.given(*notification);
    auto event = CreateEventMAPI(notification.get(), kMailCode);
    EXPECT_EQ(event->GetOperationType(), 75u);
    EXPECT_EQ(event->GetEventId(), 5u);
    row.expect(*event);
  }
}

TEST_F(IocMailEventsTest, MailOfAnotherCodeFillsNothing) {
  // Under code 0x200034 the event gets operation type 556, and the subject given is not read.
  auto notification = NotificationObject::Make(0x200034);
  notification->SetText(u"InterceptionMapiSubject", u"x");
  auto event = CreateEventMAPI(notification.get(), 0x200034);
  EXPECT_EQ(event->GetOperationType(), 556u);
  EXPECT_TRUE(event->GetMailSubject().empty());
}

}  // namespace
}  // namespace EventsTest
