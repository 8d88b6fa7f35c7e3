// The app-control, attack-product, antivirus and clipboard events: one row
// per operation and value, values of the wrong size and texts without their
// NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_app_control.h"
#include "controller/events/event_attack_product.h"
#include "controller/events/event_av.h"
#include "controller/events/event_clipboard.h"
#include "controller/events/event_registries.h"
#include "controller/util/tests/fake_config_store.h"
#include "controller/util/time/version_flag_cache.h"
#include "events_test_support.h"
#include "framework/vexo_result.h"
#include "host/tests/ol_event_writer.h"
#include "platform/os/manual_clock.h"
#include "raw_value_notification.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;
using Vexo::Host::Testing::OLEventWriter;

// These codes choose the event class in CreateEventForCode. kPostAnalyze carries every antivirus
// operation, which are told apart by the InterceptionEvent value.
constexpr uint32_t kAppControl = 0x200013;
constexpr uint32_t kAttackProduct = 0x200034;
constexpr uint32_t kPostAnalyze = 0x200002;
constexpr uint32_t kClipboard = 0x200021;
// SetUp stages kSetup32's Path value as kInstallFolder. The own-module cases below place their DLL
// and image paths under that same folder.
constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\Vexo Av\\";
constexpr char16_t kSetup32[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";

// Checks the sizes first, so an end longer than text gives false instead of an out-of-range
// compare.
bool EndsWith(const std::u16string& text, std::u16string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Writes each unit low byte first with no trailing NUL. For example, u"ab" becomes the four bytes
// 0x61 0x00 0x62 0x00.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Fills size bytes counting up from first, wrapping past 255 through the uint8_t cast. For
// example, Sequence(4, 1) gives 1, 2, 3, 4.
std::vector<uint8_t> Sequence(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// given fills the raw notification before the event is built; expect checks the resulting event.
struct Row {
  const char* name;
  uint32_t code;
  std::function<void(RawValueNotification&)> given;
  std::function<void(const CEventBase&)> expect;
};

class AntivirusEventsTest : public EventsTestBase {
 protected:
  // Runs the base SetUp, clears the version cache, stages the setup registry value, and only then
  // initializes the event registries. TearDown undoes these steps in reverse order.
  void SetUp() override {
    EventsTestBase::SetUp();
    VersionFlagCache::ResetForTesting();
    Stage(EventsMachine().RegValue(Vexo::Os::HKLM, kSetup32, u"Path", kInstallFolder));
    InitEventRegistries();
  }
  void TearDown() override {
    FreeEventRegistries();
    VersionFlagCache::ResetForTesting();
    EventsTestBase::TearDown();
  }

  // Sets event id 55 before given runs, then builds the event for code. It expects the
  // notification to report no outstanding values once the event has been created.
  std::unique_ptr<CEventBase> Make(uint32_t code, const std::function<void(RawValueNotification&)>& given) {
    RawValueNotification notification(NotificationObject::Make(code));
    notification.Inner().SetEventId(55);
    given(notification);
    auto event = CreateEventForCode(&notification, code);
    EXPECT_EQ(notification.OutstandingValues(), 0u);
    return event;
  }

  // SCOPED_TRACE labels each failure with the row's name. The ASSERT_NE ends the whole RunRows on
  // the first null event, skipping any rows after it.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto event = Make(row.code, row.given);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->GetEventId(), 55u);
      row.expect(*event);
    }
  }

  Vexo::Os::ScopedManualClock clock;
};

TEST_F(AntivirusEventsTest, AppControl) {
  RunRows({
      {"every value", kAppControl,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"ProcessPID", kAliceProcess);
         n.Inner().SetNumber(u"ProcessTID", 8);
         n.SetUnterminatedText(u"Path", u"C:\\Program Files\\Editor\\editor.exe");
         n.Inner().SetNumber(u"SourceID", 4);
         n.Inner().SetBytes(u"Md5", Sequence(16, 1));
         // SHA256 is given 40 bytes, but the expectation compares only 32. Those 32 are
         // Sequence(32, 100), the first 32 of the 40 given, so the longer value is cut to its
         // leading 32 bytes.
         n.Inner().SetBytes(u"SHA256", Sequence(40, 100));
       },
       [](const CEventBase& e) {
         const auto& app = dynamic_cast<const CEventAppControl&>(e);
         EXPECT_EQ(e.GetOperationType(), 70u);
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         EXPECT_EQ(e.GetThreadKey(), 8u);
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Program Files\\Editor\\editor.exe");
         EXPECT_EQ(e.GetSourceId(), 4u);
         EXPECT_TRUE(e.HasMd5());
         EXPECT_TRUE(e.HasSha256());
         EXPECT_EQ(std::memcmp(e.GetMd5(), Sequence(16, 1).data(), 16), 0);
         EXPECT_EQ(std::memcmp(app.GetSha256(), Sequence(32, 100).data(), 32), 0);
       }},
      {"MD5 without SHA-256", kAppControl, [](RawValueNotification& n) { n.Inner().SetBytes(u"Md5", Sequence(16, 1)); },
       [](const CEventBase& e) {
         EXPECT_TRUE(e.HasMd5());
         EXPECT_FALSE(e.HasSha256());
         // With no SHA256 value at all, GetSha256 still returns 32 readable bytes, and all of them
         // are zero.
         EXPECT_EQ(
             std::memcmp(dynamic_cast<const CEventAppControl&>(e).GetSha256(), std::vector<uint8_t>(32).data(), 32), 0);
       }},
      {"short hashes and values of the wrong size", kAppControl,
       [](RawValueNotification& n) {
         // Hashes one byte short are dropped. A 64-bit ProcessPID and a one-byte SourceID count as
         // the wrong size and read as 0, and an empty Path gives an empty target path.
         n.Inner().SetBytes(u"Md5", Sequence(15, 1));
         n.Inner().SetBytes(u"SHA256", Sequence(31, 1));
         n.Inner().SetNumber64(u"ProcessPID", kAliceProcess);
         n.Inner().SetByte(u"SourceID", 4);
         n.Inner().SetText(u"Path", u"");
       },
       [](const CEventBase& e) {
         EXPECT_FALSE(e.HasMd5());
         EXPECT_FALSE(e.HasSha256());
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(e.GetSourceId(), 0u);
         EXPECT_TRUE(e.GetTargetPath().empty());
       }},
  });
}

TEST_F(AntivirusEventsTest, AttackProduct) {
  RunRows({
      {"every value", kAttackProduct,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"SelfProtectNotificationId", 0x00030001);
         n.Inner().SetNumber64(u"ProcessPID", kAliceEditor);
         // ThreadID given as 64 bits is kept as 9. TargetTID, also 64 bits, still reads back as 0.
         // The TargetPath text without a NUL is read in full.
         n.Inner().SetNumber64(u"ThreadID", 9);
         n.Inner().SetText(u"Path", u"C:\\Program Files\\Editor\\editor.exe");
         n.SetUnterminatedText(u"TargetPath", u"C:\\Program Files\\Vexo Av\\agent.exe");
         n.Inner().SetNumber64(u"TargetPID", 600);
         n.Inner().SetNumber64(u"TargetTID", 601);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 76u);
         EXPECT_EQ(e.GetOperationId(), 41006u);
         EXPECT_EQ(e.GetActionCode(), 22u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetThreadKey(), 9u);
         EXPECT_EQ(e.GetImagePath(), u"C:\\Program Files\\Editor\\editor.exe");
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Program Files\\Vexo Av\\agent.exe");
         EXPECT_EQ(e.GetTargetProcessKey(), 600u);
         EXPECT_EQ(e.GetTargetThreadKey(), 0u);
       }},
      {"ids of the wrong size", kAttackProduct,
       [](RawValueNotification& n) {
         // These process ids are given as 32 bits and read as 0. A 64-bit notification id gives
         // action 26, the same as id 0 in the table below, while the operation id stays 41006.
         n.Inner().SetNumber(u"ProcessPID", kAliceEditor);
         n.Inner().SetNumber(u"TargetPID", 600);
         n.Inner().SetNumber64(u"SelfProtectNotificationId", 0x00030001);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(e.GetTargetProcessKey(), 0u);
         EXPECT_EQ(e.GetActionCode(), 26u);
         EXPECT_EQ(e.GetOperationId(), 41006u);
       }},
  });
  // Pairs each SelfProtectNotificationId with the action code it must produce; id 0 falls to 26.
  const std::pair<uint32_t, uint32_t> actions[] = {
      {0x00030001, 22}, {0x00030002, 13}, {0x00030003, 25}, {0x00030004, 23},
      {0x00030005, 24}, {0x00030006, 21}, {0x00030007, 26}, {0, 26},
  };
  for (const auto& [id, action] : actions) {
    // Captured by copy into a variable: Clang 14 captures no structured binding.
    auto event = Make(kAttackProduct,
                      [id = id](RawValueNotification& n) { n.Inner().SetNumber(u"SelfProtectNotificationId", id); });
    // Streams the id in hex so a failing case names its id.
    EXPECT_EQ(event->GetActionCode(), action) << std::hex << id;
  }
}

TEST_F(AntivirusEventsTest, Clipboard) {
  // The length counts a trailing NUL: "abc" must come back as four bytes, "abc" followed by '\0'.
  const auto textIs = [](const CEventBase& e, const std::string& expected) {
    ASSERT_NE(e.GetClipboardText(), nullptr);
    EXPECT_EQ(e.GetClipboardTextLength(), expected.size() + 1);
    EXPECT_EQ(std::string(e.GetClipboardText(), e.GetClipboardTextLength()), expected + '\0');
  };
  RunRows({
      {"a text without its NUL", kClipboard,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"InterceptionPID", kAliceEditor);
         n.Inner().SetNumber(u"InterceptionTID", 3);
         // No path value is given, yet the image path ends in editor.exe. The image path therefore
         // comes from the intercepting process rather than from a notification value.
         n.Inner().SetBytes(u"InterceptedClipboard", Utf16Bytes(u"abc"));
       },
       [&](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 44u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"editor.exe")) << Narrow(e.GetImagePath());
         EXPECT_EQ(e.GetThreadKey(), 3u);
         textIs(e, "abc");
       }},
      {"UTF-8 of other letters, ending at a NUL", kClipboard,
       [](RawValueNotification& n) {
         // The five units are é, €, NUL, z, z. Conversion stops at the NUL, leaving UTF-8 bytes c3
         // a9 for é and e2 82 ac for €, plus the added NUL, for six bytes in all.
         n.Inner().SetBytes(u"InterceptedClipboard", Utf16Bytes(std::u16string(u"\u00e9\u20ac\0zz", 5)));
       },
       [&](const CEventBase& e) { textIs(e, "\xc3\xa9\xe2\x82\xac"); }},
      {"an odd last byte belongs to no letter", kClipboard,
       [](RawValueNotification& n) {
         // Five bytes hold two whole UTF-16 units and one stray byte. The stray byte is dropped
         // and the text is "ab".
         std::vector<uint8_t> bytes = Utf16Bytes(u"ab");
         bytes.push_back('c');
         n.Inner().SetBytes(u"InterceptedClipboard", bytes);
       },
       [&](const CEventBase& e) { textIs(e, "ab"); }},
      {"an empty value gives no text", kClipboard,
       [](RawValueNotification& n) {
         // An empty clipboard value gives a null text of length 0. The 64-bit InterceptionPID
         // counts as the wrong size, so the process key is 0.
         n.Inner().SetBytes(u"InterceptedClipboard", {});
         n.Inner().SetNumber64(u"InterceptionPID", kAliceEditor);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetClipboardText(), nullptr);
         EXPECT_EQ(e.GetClipboardTextLength(), 0u);
         EXPECT_EQ(e.GetProcessKey(), 0u);
       }},
  });
}

TEST_F(AntivirusEventsTest, AntivirusOperations) {
  RunRows({
      {"file open", kPostAnalyze,
       [](RawValueNotification& n) {
         // InterceptionEvent 10001 gives operation type 64. The Interception PID and TID become
         // the acting process and thread, and SAMPLE_NOTIFICATION_FORMAT 12 is kept.
         n.Inner().SetNumber(u"InterceptionEvent", 10001);
         n.Inner().SetNumber(u"InterceptionPID", kAliceEditor);
         n.Inner().SetNumber(u"InterceptionTID", 4);
         n.SetUnterminatedText(u"Path", u"C:\\Data\\report.doc");
         n.Inner().SetNumber(u"SAMPLE_NOTIFICATION_FORMAT", 12);
         n.Inner().SetNumber(u"DetectionID", 5);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationId(), 10001u);
         EXPECT_EQ(e.GetOperationType(), 64u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetThreadKey(), 4u);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"editor.exe"));
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Data\\report.doc");
         EXPECT_EQ(e.GetSampleNotificationFormat(), 12);
       }},
      {"file open of a command script", kPostAnalyze,
       [](RawValueNotification& n) {
         // ProcessPID also fills the process key here. This DetectionID turns the type into 34,
         // and the format stays at its -1 default because none is given.
         n.Inner().SetNumber(u"InterceptionEvent", 10001);
         n.Inner().SetNumber(u"ProcessPID", kAliceEditor);
         n.Inner().SetNumber(u"DetectionID", 18173880);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 34u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetSampleNotificationFormat(), -1);
       }},
      {"the host answers the format as not given", kPostAnalyze,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"InterceptionEvent", 41007);
         // When the fixed read of the format fails with VEXO_E_AGENT_INTERFACE, the format becomes
         // 47 rather than the -1 default. With no process given, the image path is empty.
         n.FailFixedRead(u"SAMPLE_NOTIFICATION_FORMAT", VEXO_E_AGENT_INTERFACE);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 206u);
         EXPECT_EQ(e.GetSampleNotificationFormat(), 47);
         EXPECT_TRUE(e.GetImagePath().empty());
       }},
      {"process creation", kPostAnalyze,
       [](RawValueNotification& n) {
         // For a creation, ProcessPID names the new process and becomes the target key. The parent
         // PID and TID become the acting pair, and the image path is looked up from the parent's
         // key, ending in explorer.exe.
         n.Inner().SetNumber(u"InterceptionEvent", 11001);
         n.Inner().SetNumber(u"ProcessPID", 3100);
         n.Inner().SetNumber(u"ParentProcessPID", kAliceProcess);
         n.Inner().SetNumber(u"ParentProcessTID", 6);
         n.Inner().SetText(u"Path", u"C:\\Windows\\notepad.exe");
         n.Inner().SetText(u"ProcessCMDLine", u"notepad a.txt");
         n.Inner().SetByte(u"InterceptionTxF", 1);
         n.Inner().SetNumber(u"IntegrityLevel", 0x2000);
         n.Inner().SetNumber64(u"AuthorizationId", 0xABC);
         n.Inner().SetNumber(u"SessionId", 2);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 0u);
         EXPECT_EQ(e.GetTargetProcessKey(), 3100u);
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         EXPECT_EQ(e.GetThreadKey(), 6u);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"explorer.exe"));
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Windows\\notepad.exe");
         EXPECT_EQ(e.GetCommandLine(), u"notepad a.txt");
         EXPECT_EQ(e.GetTransactionFlag(), 1u);
         EXPECT_EQ(e.GetIntegrityLevel(), 0x2000u);
         EXPECT_EQ(e.GetAuthorizationId(), 0xABCu);
         EXPECT_EQ(dynamic_cast<const CEventAV&>(e).GetAvSessionId(), 2);
       }},
      {"process creation with the parent's path given", kPostAnalyze,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"InterceptionEvent", 11001);
         n.Inner().SetNumber(u"ParentProcessPID", kAliceProcess);
         // A given ParentProcessPath is used as the image path instead of a lookup. The 32-bit
         // AuthorizationId reads 0, and SessionId 0 is kept as 0 rather than falling to -1.
         n.Inner().SetText(u"ParentProcessPath", u"C:\\given.exe");
         n.Inner().SetNumber(u"SessionId", 0);
         n.Inner().SetNumber(u"AuthorizationId", 0xABC);  // wrong size
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetImagePath(), u"C:\\given.exe");
         EXPECT_EQ(e.GetAuthorizationId(), 0u);
         EXPECT_EQ(e.GetSessionId(), 0);
       }},
      {"process end", kPostAnalyze,
       [](RawValueNotification& n) {
         // For InterceptionEvent 11002 (type 38), the given ProcessPID and Path are not used: the
         // process key and target path both come back empty.
         n.Inner().SetNumber(u"InterceptionEvent", 11002);
         n.Inner().SetNumber(u"ProcessPID", kAliceEditor);
         n.Inner().SetText(u"Path", u"C:\\x.exe");
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 38u);
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_TRUE(e.GetTargetPath().empty());
       }},
      {"process open from the record", kPostAnalyze,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"InterceptionEvent", 11004);
         // With an OLEvent record, the operation type and thread key come from the writer's
         // header. Items 0x01 and 0x04 give the acting and target process keys, and both paths are
         // looked up from those keys.
         n.Inner().SetBytes(
             u"OLEvent",
             OLEventWriter(61, 11004, 1, 7).Number64(0x01, kAliceProcess).Number64(0x04, kAliceEditor).Bytes());
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 61u);
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         EXPECT_EQ(e.GetThreadKey(), 7u);
         EXPECT_EQ(e.GetTargetProcessKey(), kAliceEditor);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"explorer.exe"));
         EXPECT_TRUE(EndsWith(e.GetTargetPath(), u"editor.exe"));
       }},
      {"image load: the parent pair unless it names no process", kPostAnalyze,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"InterceptionEvent", 11005);
         // Per the row's name, a parent PID of 0xFFFFFFFF names no process. The Interception PID
         // and TID are used instead, and the image path comes from that process.
         n.Inner().SetNumber(u"ParentProcessPID", 0xFFFFFFFF);
         n.Inner().SetNumber(u"ParentProcessTID", 1);
         n.Inner().SetNumber(u"InterceptionPID", kAliceEditor);
         n.Inner().SetNumber(u"InterceptionTID", 2);
         n.Inner().SetText(u"Path", u"C:\\Windows\\System32\\x.dll");
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 3u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetThreadKey(), 2u);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"editor.exe"));
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Windows\\System32\\x.dll");
         EXPECT_FALSE(e.IsExcluded());
       }},
      {"thread creation from the record", kPostAnalyze,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"InterceptionEvent", 11501);
         // The record header supplies the acting process and thread. Items 0x04 and 0x05 become
         // the target process and thread. Item 0x01 (99) appears in no expectation.
         n.Inner().SetBytes(u"OLEvent", OLEventWriter(17, 11501, kAliceEditor, 5)
                                            .Number64(0x01, 99)
                                            .Number64(0x04, kAliceProcess)
                                            .Number64(0x05, 44)
                                            .Bytes());
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 17u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetThreadKey(), 5u);
         EXPECT_EQ(e.GetTargetProcessKey(), kAliceProcess);
         EXPECT_EQ(e.GetTargetThreadKey(), 44u);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"editor.exe"));
       }},
      {"unknown operation without a record", kPostAnalyze,
       [](RawValueNotification& n) {
         // An unlisted InterceptionEvent gives type 556, the same value a fresh event reports. The
         // ProcessPID is not read, so the process key stays 0.
         n.Inner().SetNumber(u"InterceptionEvent", 12345);
         n.Inner().SetNumber(u"ProcessPID", kAliceEditor);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 556u);
         EXPECT_EQ(e.GetProcessKey(), 0u);
       }},
  });
}

TEST_F(AntivirusEventsTest, ACloseSoonAfterTheCreationStillCreates) {
  // Each call builds a close of the same path, for the same process, with or without the new-file
  // flag.
  const auto close = [this](bool newFile) {
    return Make(kPostAnalyze, [newFile](RawValueNotification& n) {
      n.Inner().SetNumber(u"InterceptionEvent", 10011);
      n.Inner().SetNumber(u"InterceptionPID", kAliceEditor);
      n.Inner().SetText(u"Path", u"C:\\Data\\report.doc");
      n.Inner().SetByte(u"InterceptedNewFile", newFile ? 1 : 0);
    });
  };
  auto created = close(true);
  EXPECT_EQ(created->GetOperationType(), 1u);
  EXPECT_TRUE(created->IsNewFile());
  // A later close of the same path without the flag still counts as a creation at 1500 ms after
  // the first. At 2100 ms it becomes type 2, so the creation is remembered for the path between
  // calls.
  clock.Manual().Advance(1500);
  EXPECT_EQ(close(false)->GetOperationType(), 1u);
  clock.Manual().Advance(600);
  EXPECT_EQ(close(false)->GetOperationType(), 2u);
}

TEST_F(AntivirusEventsTest, OwnModulesLoadedAreExcluded) {
  struct Case {
    bool newGeneration;
    const char16_t* image;
    const char16_t* loaded;
    bool excluded;
  };
  // The same loaded DLL name flips between excluded and not depending on the configured version
  // (the 03.20 and 03.10 cases). An own-module name outside the install folder is not excluded.
  // Images inside the install folder are excluded whatever they load.
  const Case cases[] = {
      {true, u"C:\\Windows\\explorer.exe", u"\\\\?\\C:\\Program Files\\Vexo Av\\KVXInjTools32.dll", true},
      {true, u"C:\\Windows\\explorer.exe", u"\\\\?\\C:\\Program Files\\Vexo Av\\kvxaetools32.dll", false},
      {false, u"C:\\Windows\\explorer.exe", u"\\\\?\\C:\\Program Files\\Vexo Av\\kvxaetools32.dll", true},
      {true, u"\\\\?\\C:\\Program Files\\Vexo Av\\helper_64.exe", u"C:\\Windows\\System32\\x.dll", true},
      {false, u"\\\\?\\C:\\Program Files\\Vexo Av\\KVXAEInj64.dll", u"C:\\Windows\\System32\\x.dll", true},
      {true, u"C:\\Windows\\explorer.exe", u"\\\\?\\C:\\Program Files\\Other\\KVXInjTools32.dll", false},
  };
  for (const Case& c : cases) {
    // Each case clears the cache and loads its own version through Get(store) before Make, so no
    // case sees the version of the one before it.
    VersionFlagCache::ResetForTesting();
    auto store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
    store->Set(0x01012019, std::u16string(c.newGeneration ? u"03.20.00.0000" : u"03.10.00.0000"));
    VersionFlagCache::Get(store.get());
    auto event = Make(kPostAnalyze, [&c](RawValueNotification& n) {
      n.Inner().SetNumber(u"InterceptionEvent", 11005);
      n.Inner().SetNumber(u"ProcessPID", kAliceProcess);
      n.Inner().SetText(u"ParentProcessPath", c.image);
      n.Inner().SetText(u"Path", c.loaded);
    });
    EXPECT_EQ(event->IsExcluded(), c.excluded) << Narrow(c.image) << " " << Narrow(c.loaded);
  }
}

}  // namespace
}  // namespace EventsTest
