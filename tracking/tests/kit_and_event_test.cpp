// The kit context over the kit's stand-in, and the tracking request's
// parameters, query and internal values.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/maker/zrk/zrk_stand_in.h"
#include "platform/os/com.h"
#include "tracking/event_tracking_request.h"
#include "tracking/tracking_event.h"
#include "tracking/zrk_config_wrapper.h"

namespace Vexo::Tracking::Testing {
namespace {

class KitContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Os::SUCCEEDED(Os::CoInitializeEx(nullptr, Os::COINIT_MULTITHREADED))); }
  void TearDown() override {
    Zrk::UninstallKit();
    Os::CoUninitialize();
  }
};

TEST_F(KitContextTest, ReadsPropertiesThroughOneConfigurationObject) {
  Zrk::KitModel model;
  model.properties[kKitVersion] = std::u16string(u"8.1");
  model.properties[kKitCid] = int64_t{42};
  model.properties[kKitMuid] = int64_t{12345};           // a number read as text
  model.properties[kKitSpid] = std::u16string(u"77");    // a text read as a number
  model.properties[kKitSvtid] = int64_t{0x1'0000'0000};  // too big for 32 bits
  model.properties[kKitDi] = std::u16string(u"not a number");
  Zrk::InstallKit(model);
  {
    CZRKConfigWrapper kit;
    kit.Open();
    std::u16string text;
    uint32_t number = 0;
    EXPECT_TRUE(kit.GetPropertyText(kKitVersion, text));
    EXPECT_EQ(text, u"8.1");
    EXPECT_TRUE(kit.GetPropertyText(kKitMuid, text));
    EXPECT_EQ(text, u"12345");
    EXPECT_TRUE(kit.GetProperty(kKitCid, number));
    EXPECT_EQ(number, 42u);
    EXPECT_TRUE(kit.GetProperty(kKitSpid, number));
    EXPECT_EQ(number, 77u);
    number = 5;
    EXPECT_FALSE(kit.GetProperty(kKitProxyServer, number));  // absent
    EXPECT_EQ(number, 5u);
    EXPECT_THROW(kit.GetProperty(kKitSvtid, number), ComError);
    EXPECT_THROW(kit.GetProperty(kKitDi, number), ComError);
    EXPECT_EQ(Zrk::Counters().configurationLookups, 1);
    EXPECT_EQ(Zrk::Counters().contextsConfigured, 1);
  }
  EXPECT_EQ(Zrk::Counters().liveObjects, 0);
}

TEST_F(KitContextTest, EachSetUpFailureRaisesItsMessage) {
  struct Case {
    Zrk::KitStep step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Zrk::KitStep::CreateApplicationContext, "ERROR creating application context. Return code 80004005"},
      {Zrk::KitStep::QueryApplicationContext, "ERROR creating application context. Return code 80004005"},
      {Zrk::KitStep::GetDefaultContext, "ERROR getting context. Return code 80004005"},
      {Zrk::KitStep::QueryContext, "ERROR query for context interface. Return code 80004005"},
      {Zrk::KitStep::CreateCommunication, "ERROR creating communication object. Return code 80004005"},
      {Zrk::KitStep::QueryCommunication, "ERROR query for communication interface return code 80004005"},
      {Zrk::KitStep::ConfigureContext, "ERROR configurating context. Return code 80004005"},
  };
  for (const Case& item : cases) {
    Zrk::KitModel model;
    model.failures[item.step] = Os::E_FAIL;
    Zrk::InstallKit(model);
    CZRKConfigWrapper kit;
    try {
      kit.Open();
      ADD_FAILURE() << item.message;
    } catch (const Exception<CZRKConfigWrapper>& error) {
      EXPECT_EQ(std::string(error.what()), item.message);
    }
    kit.Close();
    EXPECT_EQ(Zrk::Counters().liveObjects, 0) << item.message;
  }
  Zrk::UninstallKit();
  CZRKConfigWrapper kit;
  try {
    kit.Open();
    ADD_FAILURE();
  } catch (const Exception<CZRKConfigWrapper>& error) {
    EXPECT_EQ(std::string(error.what()), "ERROR creating application context. Return code 80040154");
  }
}

TEST_F(KitContextTest, AMissingConfigurationObjectIsAComError) {
  Zrk::KitModel model;
  model.failures[Zrk::KitStep::GetConfiguration] = Os::E_FAIL;
  Zrk::InstallKit(model);
  CZRKConfigWrapper kit;
  kit.Open();
  std::u16string text;
  EXPECT_THROW(kit.GetPropertyText(kKitVersion, text), ComError);
}

std::u16string ResourceOf(CEventTrackingRequest& request, uint32_t flags = 0) {
  std::u16string resource;
  request.GetResource(resource, flags);
  return resource;
}

TEST(EventTrackingRequestTest, KeepsParametersSortedAndLeavesOutEmptyOnes) {
  CEventTrackingRequest request(u"http://t.invalid/p");
  EXPECT_EQ(ResourceOf(request), u"http://t.invalid/p?");
  ASSERT_TRUE(request.SetBasicEventData(u"1", u"v", u"2", u"M", u"3", u"9"));
  EXPECT_EQ(request.BasicData(), u"SPID=1;V=v;SVTID=2;CID=3;MUID=M");
  request.AddCustomParameter(u"b", u"1");
  request.AddCustomParameter(u"a", u"");
  request.AddCustomParameter(u"Z", u"up");
  request.AddCustomParameter(u"b", u"2");
  request.AddCustomParameter(u"", u"no name");
  EXPECT_EQ(ResourceOf(request), u"http://t.invalid/p?Z=up&_et=9&b=2");
  request.ClearCustomParameters();
  EXPECT_EQ(ResourceOf(request), u"http://t.invalid/p?_et=9");
  // Basic data that would not fit is refused, not cut.
  EXPECT_FALSE(request.SetBasicEventData(u"1", std::u16string(500, u'v').c_str(), u"2", u"M", u"3", u"9"));
  EXPECT_EQ(request.BasicData(), u"SPID=1;V=v;SVTID=2;CID=3;MUID=M");
}

TEST(EventTrackingRequestTest, InternalParametersAndTheTrackingUrl) {
  CEventTrackingRequest request(u"http://t.invalid/p");
  ASSERT_TRUE(request.SetBasicEventData(u"1", u"v", u"2", u"M", u"3", u"9"));
  request.SetInternalParameters(kInternalSendCount);
  request.SetInternalParameters(kInternalSendCount | kInternalEventId | kInternalLocalTime);
  const std::string resource = [&] {
    const std::u16string text = ResourceOf(request);
    return std::string(text.begin(), text.end());
  }();
  EXPECT_TRUE(std::regex_match(resource, std::regex("http://t\\.invalid/p\\?_ei=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                    "[0-9A-F]{4}-[0-9A-F]{12}&_es=2&_et=9&_lt=[0-9]{14}")))
      << resource;
  uint32_t size = 0;
  EXPECT_FALSE(request.GetTrackingURL(0, nullptr, &size));
  std::u16string buffer(size, u'\0');
  ASSERT_TRUE(request.GetTrackingURL(0, buffer.data(), &size));
  const std::u16string pi = u"&_pi=SPID:1;V:v;SVTID:2;CID:3;MUID:M";
  EXPECT_EQ(buffer.find(pi), size - 1 - pi.size()) << std::string(buffer.begin(), buffer.end());
  uint32_t small = size - 1;
  EXPECT_FALSE(request.GetTrackingURL(0, buffer.data(), &small));
  EXPECT_EQ(small, size);
  EXPECT_EQ(ResourceOf(request).find(u"_pi"), std::u16string::npos);
}

TEST(TrackingEventTest, PairsInTheirOrderAndProxyRecords) {
  AgentTrackingEvent event;
  event.AddParameter(u"x", u"1");
  event.AddTypedValue(u"n", 7);
  event.AddResult(u"ok", true);
  event.AddResult(u"bad", false);
  const NamedValues pairs = event.Pairs();
  const NamedValues expected = {{u"PV", u"f210726"}, {u"ok", u"OK"}, {u"bad", u"ERROR"}, {u"n", u"7"}, {u"x", u"1"}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace
}  // namespace Vexo::Tracking::Testing
