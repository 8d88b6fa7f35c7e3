// The remediation event filled from host notifications, by table: the
// action's values, its parameter map and the extended-result list, with
// short, mistyped and missing values.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_remediation.h"
#include "events_test_support.h"
#include "framework/basic_serializable.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "host/notification_object.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;

// The same code is used to make the notification and to call CreateEventRemediation. The
// registries test expects this code to make a remediation event.
constexpr uint32_t kRemediationCode = 0x100030;

// A map of named values as the host builds them.
class MapBuilder {
 public:
  MapBuilder() : m_map(VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap())) {}

  // The caller picks the type number and the bytes, so rows can build values of any type and size,
  // including the mistyped and oversized ones below.
  MapBuilder& Raw(const char16_t* name, uint32_t type, std::vector<uint8_t> bytes) {
    auto value = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable());
    value->SetValue(type, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return Put(name, value.get());
  }
  MapBuilder& Text(const char16_t* name, const std::u16string& text) {
    auto value = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(text.c_str()));
    return Put(name, value.get());
  }
  // Wraps the value in the typed simple form instead of a basic value. The tests use both forms to
  // show which fields accept either.
  template <class T>
  MapBuilder& Simple(const char16_t* name, T value) {
    auto simple = VexoPtr<CSimpleSerializable<T>>::Adopt(new CSimpleSerializable<T>(value));
    return Put(name, simple.get());
  }
  // Each value goes under a key built from the name. A non-zero SetValue result fails the test,
  // and the narrowed name is printed. Returns *this so calls chain.
  MapBuilder& Put(const char16_t* name, IVexoSerializable* value) {
    auto key = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(name));
    EXPECT_EQ(m_map->SetValue(key.get(), value), 0u) << Narrow(name);
    return *this;
  }
  // Only a pointer is handed out, so the builder must still exist wherever the map is used.
  IVexoSerializable* get() const { return m_map.get(); }

 private:
  VexoPtr<CVexoSerializableMap> m_map;
};

// Elements keep their order, which matters: the target path comes from the last result, and the
// walk stops at the first element that is not a map.
VexoPtr<CVexoSerializableList> ListOf(const std::vector<IVexoSerializable*>& elements) {
  auto list = VexoPtr<CVexoSerializableList>::Adopt(new CVexoSerializableList());
  for (IVexoSerializable* element : elements) list->Add(element);
  return list;
}

// Least significant byte first. For example, 2100 is 0x834, which gives {0x34, 0x08, 0, 0, 0, 0,
// 0, 0}.
std::vector<uint8_t> Le64(uint64_t value) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// Sixteen bytes, compared byte for byte against the event's digest.
const std::vector<uint8_t> kMd5 = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                   0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};

// A 40-byte record. The first byte tells records apart, and the last byte 0xEE checks that all 40
// bytes were copied.
std::vector<uint8_t> InfoDiscard(uint8_t first) {
  std::vector<uint8_t> record(40, 0);
  record[0] = first;
  record[39] = 0xEE;
  return record;
}

// Three distinct paths, so each extended result can be told apart. kPathC belongs to the last
// result and so becomes the target.
const std::u16string kPathA = u"C:\\Users\\alice\\Downloads\\a.exe";
const std::u16string kPathB = u"C:\\Users\\alice\\Downloads\\b.dll";
const std::u16string kPathC = u"C:\\Data\\report.doc";

// All five parameters with valid types and sizes: a 16-byte digest and a 40-byte record.
MapBuilder FullParams() {
  MapBuilder params;
  params.Simple<uint64_t>(u"ProcessPUID", 0x1122334455667788)
      .Raw(u"Md5", 6, kMd5)
      .Text(u"Path", kPathA)
      .Raw(u"InfoDiscard", 6, InfoDiscard(0xA1))
      .Text(u"UserName", u"PC\\alice");
  return params;
}

// Three results: ids as a simple u64, an 8-byte basic value and a 4-byte
// basic value (ignored); results as a simple bool, a 4-byte basic value and
// missing.
VexoPtr<CVexoSerializableList> ThreeResults() {
  MapBuilder a, b, c;
  a.Simple<uint64_t>(u"ProcessPID", 2000)
      .Text(u"Path", kPathA)
      .Simple<bool>(u"Result", true)
      .Raw(u"InfoDiscard", 6, InfoDiscard(0xB1));
  // b's result is a 4-byte basic value {1,0,0,0}, which the event reads as 1.
  b.Raw(u"ProcessPID", 8, Le64(2100)).Text(u"Path", kPathB).Raw(u"Result", 9, {1, 0, 0, 0});
  // c carries the bytes of 2100 in 4-byte form, read as id 0. Its path as a simple text is still
  // read, and its result is missing, read as 0.
  c.Raw(u"ProcessPID", 9, {0x34, 0x08, 0, 0}).Simple<std::u16string>(u"Path", kPathC);
  return ListOf({a.get(), b.get(), c.get()});
}

// name labels failures through SCOPED_TRACE, given fills the notification, and expect checks the
// event made from it.
struct Row {
  const char* name;
  std::function<void(NotificationObject&)> given;
  std::function<void(const CEventRemediation&)> expect;
};

class RemediationEventTest : public EventsTestBase {
 protected:
  void SetUp() override {
    EventsTestBase::SetUp();
    Stage(EventsMachine());
  }
};

TEST_F(RemediationEventTest, FieldsByTable) {
  // The header values shared by the rows that need a complete header.
  const auto header = [](NotificationObject& n) {
    n.SetNumber(u"ActionID", 7);
    n.SetNumber(u"ProcessPID", kAliceProcess);
    n.SetNumber(u"Result", 0);
  };
  const std::vector<Row> rows = {
      {"every value",
       [&](NotificationObject& n) {
         header(n);
         MapBuilder params = FullParams();
         n.SetObject(u"ActionParams", params.get());
         n.SetObject(u"ExtendedResult", ThreeResults().get());
       },
       [](const CEventRemediation& e) {
         // Event id 61 is the one set on each notification in the loop below.
         EXPECT_EQ(e.GetOperationType(), 83u);
         EXPECT_EQ(e.GetEventId(), 61u);
         EXPECT_EQ(e.GetRemediationActionId(), 7);
         EXPECT_EQ(e.GetRemediationResult(), 0u);
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         const RemediationActionParams* params = e.GetRemediationActionParams();
         ASSERT_NE(params, nullptr);
         EXPECT_EQ(params->processPuid, 0x1122334455667788u);
         EXPECT_EQ(std::vector<uint8_t>(params->md5.begin(), params->md5.end()), kMd5);
         EXPECT_EQ(Narrow(params->path), Narrow(kPathA));
         EXPECT_EQ(params->infoDiscard[0], 0xA1);
         EXPECT_EQ(params->infoDiscard[39], 0xEE);
         EXPECT_EQ(Narrow(params->userName), "PC\\alice");

         const auto& results = e.ExtendedResults();
         ASSERT_EQ(results.size(), 3u);
         EXPECT_EQ(Narrow(results[0].path), Narrow(kPathA));
         EXPECT_EQ(Narrow(results[1].path), Narrow(kPathB));
         EXPECT_EQ(Narrow(results[2].path), Narrow(kPathC));
         EXPECT_EQ(results[0].processId, 2000u);
         EXPECT_EQ(results[1].processId, 2100u);
         EXPECT_EQ(results[2].processId, 0u);  // a 4-byte basic value is not an id
         EXPECT_EQ(results[0].result, 1u);
         EXPECT_EQ(results[1].result, 1u);
         EXPECT_EQ(results[2].result, 0u);
         EXPECT_EQ(results[0].infoDiscard[0], 0xB1);
         EXPECT_EQ(results[1].infoDiscard[0], 0u);
         // The target is the last result's path, with its canonical form.
         EXPECT_EQ(Narrow(e.GetTargetPath()), Narrow(kPathC));
         EXPECT_FALSE(e.GetCanonicalTargetPath().empty());
       }},
      {"without a result nothing more is read",
       [&](NotificationObject& n) {
         n.SetNumber(u"ActionID", 7);
         n.SetNumber(u"ProcessPID", kAliceProcess);
         MapBuilder params = FullParams();
         n.SetObject(u"ActionParams", params.get());
         n.SetObject(u"ExtendedResult", ThreeResults().get());
       },
       [](const CEventRemediation& e) {
         EXPECT_EQ(e.GetOperationType(), 83u);
         EXPECT_EQ(e.GetRemediationActionId(), 7);
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         EXPECT_EQ(e.GetRemediationActionParams()->processPuid, 0u);
         EXPECT_TRUE(e.GetRemediationActionParams()->path.empty());
         EXPECT_TRUE(e.ExtendedResults().empty());
         EXPECT_TRUE(e.GetTargetPath().empty());
       }},
      {"parameters given as text are ignored, results still read",
       [&](NotificationObject& n) {
         header(n);
         n.SetText(u"ActionParams", u"Path=C:\\x");
         n.SetObject(u"ExtendedResult", ThreeResults().get());
       },
       [](const CEventRemediation& e) {
         EXPECT_TRUE(e.GetRemediationActionParams()->path.empty());
         EXPECT_EQ(e.ExtendedResults().size(), 3u);
       }},
      {"short and mistyped header values",
       [](NotificationObject& n) {
         // ActionID is missing and reads as -1. ProcessPID is 8 bytes where 4 are read and reads
         // as 0. Result is still read as given.
         n.SetNumber64(u"ProcessPID", kAliceProcess);  // 8 bytes where 4 are read
         n.SetNumber(u"Result", 0xC0000022);
       },
       [](const CEventRemediation& e) {
         EXPECT_EQ(e.GetRemediationActionId(), -1);
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(e.GetRemediationResult(), 0xC0000022u);
         EXPECT_TRUE(e.ExtendedResults().empty());
       }},
      {"parameters of the wrong sizes and types",
       [&](NotificationObject& n) {
         header(n);
         MapBuilder params;
         params
             .Simple<bool>(u"ProcessPUID", true)              // not 8 bytes of value
             .Raw(u"Md5", 6, std::vector<uint8_t>(20, 0xAB))  // larger than 16 bytes
             .Raw(u"Path", 6, {'C', 0})                       // not a text
             .Raw(u"InfoDiscard", 6, std::vector<uint8_t>(41, 1))
             .Raw(u"UserName", 7, {1, 0, 0, 0});
         n.SetObject(u"ActionParams", params.get());
       },
       [](const CEventRemediation& e) {
         const RemediationActionParams* params = e.GetRemediationActionParams();
         EXPECT_EQ(params->processPuid, 0u);
         EXPECT_EQ(params->md5, (std::array<uint8_t, 16>{}));
         EXPECT_TRUE(params->path.empty());
         EXPECT_EQ(params->infoDiscard, (std::array<uint8_t, 40>{}));
         EXPECT_TRUE(params->userName.empty());
       }},
      {"a short digest is copied in front",
       [&](NotificationObject& n) {
         header(n);
         MapBuilder params;
         // Three bytes fill md5[0..2], so md5[2] is 3 and md5[3] stays 0.
         params.Raw(u"Md5", 6, {1, 2, 3});
         n.SetObject(u"ActionParams", params.get());
       },
       [](const CEventRemediation& e) {
         EXPECT_EQ(e.GetRemediationActionParams()->md5[2], 3u);
         EXPECT_EQ(e.GetRemediationActionParams()->md5[3], 0u);
       }},
      {"results given as a map instead of a list",
       [&](NotificationObject& n) {
         header(n);
         MapBuilder notAList = FullParams();
         n.SetObject(u"ExtendedResult", notAList.get());
       },
       [](const CEventRemediation& e) { EXPECT_TRUE(e.ExtendedResults().empty()); }},
      {"the walk ends at an element that is not a map",
       [&](NotificationObject& n) {
         // The first map is read, the stray value ends the walk, and the third map is never
         // reached, so the target is kPathA.
         header(n);
         MapBuilder first, third;
         first.Text(u"Path", kPathA);
         third.Text(u"Path", kPathC);
         auto stray = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(u"stray"));
         n.SetObject(u"ExtendedResult", ListOf({first.get(), stray.get(), third.get()}).get());
       },
       [](const CEventRemediation& e) {
         ASSERT_EQ(e.ExtendedResults().size(), 1u);
         EXPECT_EQ(Narrow(e.GetTargetPath()), Narrow(kPathA));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh notification, so values from one row never leak into the next.
    auto notification = NotificationObject::Make(kRemediationCode);
    notification->SetEventId(61);
    row.given(*notification);
    // The creator is called directly, without the registries, so no registry build is needed.
    auto created = CreateEventRemediation(notification.get(), kRemediationCode);
    const auto* event = dynamic_cast<const CEventRemediation*>(created.get());
    ASSERT_NE(event, nullptr);
    row.expect(*event);
    // Checked after every row, including rows where values were missing or dropped.
    EXPECT_EQ(notification->OutstandingValues(), 0u);
  }
}

// A plain base event reports the same defaults the remediation event keeps when values are
// missing, such as action id -1.
TEST_F(RemediationEventTest, OtherEventsHaveNoRemediationValues) {
  CEventBase other;
  EXPECT_EQ(other.GetRemediationActionParams(), nullptr);
  EXPECT_EQ(other.GetRemediationActionId(), -1);
  EXPECT_EQ(other.GetRemediationResult(), 0u);
}

}  // namespace
}  // namespace EventsTest
