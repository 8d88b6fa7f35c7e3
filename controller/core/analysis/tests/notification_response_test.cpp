// The answer to an intercepted operation through a staged environment: the
// installer-content exception, the identity-set exception, the analysis line
// of an unknown program allowed before any desktop was seen, the allow of ARM
// images on an ARM machine, and the publisher the user's alert shows.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/core/analysis/operation_analysis.h"
#include "controller/log/log_object.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/system/machine_facts.h"
#include "host/notification_object.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {
namespace {

using OperationsTest::FakeRecord;
using OperationsTest::Notified;

constexpr uint32_t kDetectionUnknownProgram = 0x0134A251;

// The alerts the response would show the user, kept for their fields.
class ResponseEnvironment final : public AnalysisEnvironment {
 public:
  std::unique_ptr<NotificationHandle> CreateAlert(uint32_t code, bool) override {
    auto handle = std::make_unique<NotificationHandle>();
    auto notification = Host::NotificationObject::Make(code);
    alerts.push_back(notification);
    handle->notification = notification;
    return handle;
  }
  uint32_t SendAlert(NotificationHandle*, uint32_t, NotificationReplyFunction, void*) override { return 0; }
  bool IsIdentityMd5(const std::array<uint8_t, 16>& md5) override { return identityMd5 && md5 == *identityMd5; }

  std::vector<VexoPtr<Host::NotificationObject>> alerts;
  std::optional<std::array<uint8_t, 16>> identityMd5;
};

// "Response" of a notification: 0 when none was written.
uint32_t ResponseOf(Host::NotificationObject& notification) { return notification.Number(u"Response").value_or(0); }

class NotificationResponseTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    ResetAnalysisProcessFlags();
    Agent::ResetAgentForTesting();
    log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    log.reset();
    Agent::ResetAgentForTesting();
    ResetAnalysisProcessFlags();
    OperationsTestBase::TearDown();
  }

  // A deny by the mode (action 2, mode 1, reason 0x1A) of `operation`,
  // answered into a fresh notification; its "Response".
  uint32_t Respond(COperationInfoBase& operation) {
    auto notification = Notification(Notified{});
    RespondToNotification(context, notification.get(), 2, 1, kReasonModeIsCode, operation, 0);
    return ResponseOf(*notification);
  }

  ResponseEnvironment environment;
  AnalysisControllerState state;
  AnalysisContext context{environment, state};
  std::unique_ptr<COrlendaLog> log;
};

// A file without a verdict is allowed with code 33 (classification 10, no
// detection) when it, or the acting image, came with an installer: the flag
// 0x400000 on its record flags or the image record's, or on the hash state of
// either MD5 while the hash-state records exist.
TEST_F(NotificationResponseTest, InstallerContentIsAllowed) {
  constexpr std::array<uint8_t, 16> kObjectMd5{0x11, 0x22};
  constexpr std::array<uint8_t, 16> kImageMd5{0x33, 0x44};
  const struct Case {
    const char* name;
    uint8_t state;
    uint64_t objectFlags;
    uint64_t imageFlags;
    bool hashStates;
    const std::array<uint8_t, 16>* markedMd5;
    uint32_t response;
    uint32_t code;
  } cases[] = {
      {"the file's record flag", 0, 0x400000, 0, false, nullptr, 4, 33},
      {"the acting image's record flag", 0, 0, 0x400000, false, nullptr, 4, 33},
      {"the file's hash state", 0, 0, 0, true, &kObjectMd5, 4, 33},
      {"the acting image's hash state", 0, 0, 0, true, &kImageMd5, 4, 33},
      {"a hash state while the state records are missing", 0, 0, 0, false, &kObjectMd5, 5, 1},
      {"another flag", 0, 0x200000, 0x200000, true, nullptr, 5, 1},
      {"a file with a verdict", 2, 0x400000, 0, false, nullptr, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.hashStates = c.hashStates;
    services.hashStateFlags.clear();
    if (c.markedMd5 != nullptr) services.hashStateFlags[*c.markedMd5] = 0x400000;
    auto operation = Operation(Notified{.operationType = 1});
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord object{.md5 = kObjectMd5, .state = c.state, .flags = c.objectFlags};
    FakeRecord image{.md5 = kImageMd5, .flags = c.imageFlags};
    operation->SetObjectRecord(object.AsFile(), true);
    operation->SetProcessRecord(image.AsFile(), true);
    operation->SetDetectionCode(0x01234567);
    EXPECT_EQ(Respond(*operation), c.response);
    EXPECT_EQ(operation->GetLogAction(), c.code);
    if (c.code == 33) {
      EXPECT_EQ(operation->GetClassification(), 10u);
      EXPECT_EQ(operation->GetDetectionCode(), 0u);
    }
    operation->SetObjectRecord(nullptr, false);
    operation->SetProcessRecord(nullptr, false);
  }
}

// Before any desktop was seen, an unknown program (detection 0x0134A251)
// without a verdict, with an extra code other than 0 (one never set, -1,
// included) and not classified 1 is allowed and its analysis line (kind 25)
// is written at once; the other cases of that state write no line. A file of
// a listed state is allowed with any extra code but 0.
TEST_F(NotificationResponseTest, AnUnknownProgramAllowedBeforeTheDesktopLeavesItsAnalysisLine) {
  const std::string kLine =
      "25;%%1704067200000000000;00000000000000000000000000000000;3|WINDOWS|\\explorer.exe;"
      "00000000000000000000000000000000;3|SYSTEMDRIVE|\\Shared\\bobs.exe;1;1;0;0;"
      "%%2024-01-01T00:00:00.000+00:00;1\n";
  const struct Case {
    const char* name;
    uint8_t state;
    uint32_t detection;
    int32_t extra;
    uint32_t classification;
    uint32_t response;
    bool line;
  } cases[] = {
      {"an unknown program", 0, kDetectionUnknownProgram, 5, 0, 4, true},
      {"another detection", 0, 0x01234567, 5, 0, 5, false},
      {"no extra code", 0, kDetectionUnknownProgram, 0, 0, 5, false},
      {"an extra code never set", 0, kDetectionUnknownProgram, -1, 0, 4, true},
      {"a negative cloud code", 0, kDetectionUnknownProgram, static_cast<int32_t>(0xFF03FFFF), 0, 4, true},
      {"classification 1", 0, kDetectionUnknownProgram, 5, 1, 5, false},
      {"a file with verdict 2 is allowed without the line", 2, kDetectionUnknownProgram, 5, 0, 4, false},
      {"a file with verdict 2 and an extra code never set", 2, kDetectionUnknownProgram, -1, 0, 4, false},
      {"a file with verdict 2 and no extra code", 2, kDetectionUnknownProgram, 0, 0, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A deny asks after the user's session, which marks the desktop seen.
    ResetAnalysisProcessFlags();
    Agent::ResetAgentForTesting();
    auto operation = Operation(Notified{.operationType = 0, .target = u"C:\\Shared\\bobs.exe"});
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord object{.state = c.state};
    operation->SetObjectRecord(object.AsFile(), true);
    operation->SetDetectionCode(c.detection);
    operation->SetExtraCode(c.extra);
    operation->SetClassification(c.classification);
    EXPECT_EQ(Respond(*operation), c.response);
    const auto lines = Agent::ReceivedLines();
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].recordType, 0x766u) << "record type 0x666, time from the stamp item";
      EXPECT_EQ(lines[0].text, kLine);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    operation->SetObjectRecord(nullptr, false);
  }
}

// A process start or library load without a verdict whose MD5 is in the
// identity set is allowed with code 28 (classification 10, no detection)
// when its extra code is not 0: a code never set (-1) and a negative cloud
// code count; 0 does not.
TEST_F(NotificationResponseTest, AnIdentityMd5WithAnExtraCodeIsAllowed) {
  constexpr std::array<uint8_t, 16> kMd5{0x5A, 0xA5};
  environment.identityMd5 = kMd5;
  const struct Case {
    const char* name;
    uint32_t kind;
    int32_t extra;
    uint32_t response;
    uint32_t code;
  } cases[] = {
      {"a process start with an extra code", 0, 5, 4, 28},
      {"a library load with an extra code never set", 3, -1, 4, 28},
      {"a process start with an extra code never set", 0, -1, 4, 28},
      {"a negative cloud code", 0, static_cast<int32_t>(0xFF03FFFF), 4, 28},
      {"no extra code", 0, 0, 5, 1},
      {"a written file", 1, -1, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisProcessFlags();
    auto operation = Operation(Notified{.operationType = c.kind});
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord object{.md5 = kMd5};
    operation->SetObjectRecord(object.AsFile(), true);
    operation->SetDetectionCode(0x01234567);
    operation->SetExtraCode(c.extra);
    EXPECT_EQ(Respond(*operation), c.response);
    EXPECT_EQ(operation->GetLogAction(), c.code);
    if (c.code == 28) {
      EXPECT_EQ(operation->GetClassification(), 10u);
      EXPECT_EQ(operation->GetDetectionCode(), 0u);
    }
    operation->SetObjectRecord(nullptr, false);
  }
}

// A deny of a process start or library load without a verdict, of an image
// marked as built for ARM (record flag 0x08000000), becomes an allow on an
// ARM64 or ARM machine.
TEST_F(NotificationResponseTest, AnArmImageOnAnArmMachineIsAllowed) {
  const struct Case {
    const char* name;
    uint16_t machine;
    uint32_t kind;
    uint8_t state;
    uint64_t flags;
    uint32_t response;
  } cases[] = {
      {"ARM64, process start", 0xAA64, 0, 0, 0x08000000, 4},
      {"ARM64, library load", 0xAA64, 3, 0, 0x08000000, 4},
      {"ARM, process start", 0x01C4, 0, 0, 0x08000000, 4},
      {"x64 machine", 0x8664, 0, 0, 0x08000000, 5},
      {"image not marked", 0xAA64, 0, 0, 0, 5},
      {"a written file", 0xAA64, 1, 0, 0x08000000, 5},
      {"a file with a verdict", 0xAA64, 0, 4, 0x08000000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Os::UninstallMachine();
    Os::InstallMachine(OperationsTest::OperationsMachine().NativeMachine(c.machine).Build());
    ResetMachineFactsForTesting();
    ASSERT_EQ(GetNativeMachine(), c.machine);
    auto operation = Operation(Notified{.operationType = c.kind});
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord object{.state = c.state, .flags = c.flags};
    operation->SetObjectRecord(object.AsFile(), true);
    operation->SetDetectionCode(0x01234567);
    EXPECT_EQ(Respond(*operation), c.response);
    operation->SetObjectRecord(nullptr, false);
  }
  ResetMachineFactsForTesting();
}

// The alert's "Publisher" is the object file record's publisher text, "None"
// when the record has none; it is not set without an object record or for an
// alert about the second path.
TEST_F(NotificationResponseTest, TheAlertShowsTheRecordsPublisher) {
  const struct Case {
    const char* name;
    bool withRecord;
    std::u16string publisher;
    uint32_t extra;
    std::optional<std::u16string> shown;
  } cases[] = {
      {"a publisher", true, u"Tarsk Software", 0, u"Tarsk Software"},
      {"no publisher", true, u"", 0, u"None"},
      {"no object record", false, u"Tarsk Software", 0, std::nullopt},
      {"an alert about the second path", true, u"Tarsk Software", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment.alerts.clear();
    auto operation = Operation(Notified{.operationType = 1});
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord object{.shortText = c.publisher};
    if (c.withRecord) operation->SetObjectRecord(object.AsFile(), true);
    BuildAlertFields(context, 2, *operation, c.extra, false);
    ASSERT_EQ(environment.alerts.size(), 1u);
    EXPECT_EQ(environment.alerts[0]->Text(u"Publisher"), c.shown);
    operation->SetObjectRecord(nullptr, false);
  }
}

}  // namespace
}  // namespace Vexo::Controller
