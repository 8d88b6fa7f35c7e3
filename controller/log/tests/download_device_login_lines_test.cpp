// The kind-14 URL-download, kind-47 device-control and kind-52 logon lines:
// their fields against lines written out by hand, the first-time tests of
// a download (Flash files, listed extensions, the deep-hardening
// configuration), the file MD5 by source, and the re-log forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "controller/events/agent_process_entry.h"
#include "controller/events/event_services.h"
#include "controller/log/download_device_login_lines.h"
#include "controller/log/generic_line.h"
#include "controller/log/log_line.h"
#include "controller/log/operation_log.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// Expected field text for a path holding a semicolon: the ';' of t;1.exe appears as %3B after the
// [ESC] prefix, as in the device path at the device-control test.
constexpr char kPath[] = "[ESC]3|PROGRAMFILES|\\Tools\\t%3B1.exe";
constexpr char kMd5[] = "0123456789abcdef0123456789abcdef";
// The hex of the bytes 0 through 15 that Download() stages as the event's MD5.
constexpr char kEventMd5[] = "000102030405060708090a0b0c0d0e0f";
// The file MD5 expected when a history URL is passed, as the staged download carries no file
// record.
constexpr char kZeroMd5[] = "00000000000000000000000000000000";

// The process history's related records of one content: each names a URL
// the content was downloaded from.
class RelatedDownloads final : public EventServices {
 public:
  // Installs itself as the event services for its lifetime and puts the previous ones back on
  // destruction, so the history lasts only as long as the test's local object.
  RelatedDownloads() { m_previous = InstallEventServices(this); }
  ~RelatedDownloads() override { InstallEventServices(m_previous); }
  uint32_t HistoryCollectRelated(std::span<const uint8_t, 16> md5, std::vector<AgentProcessEntry>& related) override {
    // Any other content returns 0x80000000 and adds nothing, so only the record's MD5 yields
    // related URLs.
    if (!std::equal(md5.begin(), md5.end(), content.begin())) return 0x80000000;
    // Every URL, the empty one included, becomes an entry whose image path holds it; the writer
    // sees only these entries.
    for (const std::u16string& url : urls) {
      AgentProcessEntry entry;
      entry.imagePath = url;
      related.push_back(std::move(entry));
    }
    return 0;
  }

  std::array<uint8_t, 16> content{};
  std::vector<std::u16string> urls;

 private:
  EventServices* m_previous = nullptr;
};

class DownloadDeviceLoginLinesTest : public StagedLineTestBase {
 protected:
  // Stages a URL download with MD5 bytes 0..15 and a canonical object path; the target is set only
  // when one is given, so the default leaves the event's target unset.
  VexoPtr<StagedOperation> Download(std::u16string_view target = u"") {
    StagedValues values;
    values.url = u"http://get.example/setup.exe";
    for (uint8_t index = 0; index < 16; ++index) values.md5[index] = index;
    auto operation = Staged(Vexo::kOperationTypePeUrlDownloadToFile, values);
    if (!target.empty()) operation->Event().SetTargetPath(target);
    operation->SetCanonicalObjectPath(u"3|DOWNLOADS|\\setup.exe");
    return operation;
  }
  // Builds the expected line; {T} and {D} stay in the text for Expand to fill from the operation,
  // and group fills the decoration group that precedes ;0;3;77.
  static std::string DownloadLine(std::string_view fileMd5, std::string_view group) {
    return std::string("14;{T};") + kMd5 + ";" + kPath + ";" + std::string(fileMd5) + ";3|DOWNLOADS|\\setup.exe;" +
           Base64EncodeString("http://get.example/setup.exe") + ";PC\\alice;{D};1081" + std::string(group) +
           ";0;3;77\n";
  }
};

TEST_F(DownloadDeviceLoginLinesTest, UrlDownloadLines) {
  struct Case {
    const char* name;
    int writer;  // 0: the event's download, 1: with a URL of the history, 2: again
    std::u16string decoration;
    std::string expected;
  };
  const std::u16string_view historyUrl = u"http://get.example/setup.exe";
  // The history URL equals the event's own URL, so the first two cases differ only in the MD5
  // field: kEventMd5 from the event versus zeros.
  const Case cases[] = {
      {"the event's MD5 and URL", 0, u";", DownloadLine(kEventMd5, ";;;0")},
      {"a URL of the history takes the file record's MD5", 1, u";", DownloadLine(kZeroMd5, ";;;0")},
      {"again with the decoration", 2, u"a;b", DownloadLine(kZeroMd5, ";a;b;0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset agent, so OnlyLineText finds just this case's line.
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Download();
    // A first-time write leaves the decoration out, giving ;;;0, while the re-log with a;b gives
    // ;a;b;0.
    operation->decoration = c.decoration;
    bool sent = false;
    if (c.writer == 0) sent = WriteUrlDownloadLine(*log, *operation, nullptr);
    if (c.writer == 1) sent = WriteUrlDownloadLine(*log, *operation, &historyUrl);
    if (c.writer == 2) sent = RelogUrlDownloadLine(*log, kRecordTypeRelog, *operation);
    EXPECT_TRUE(sent);
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

TEST_F(DownloadDeviceLoginLinesTest, DownloadsWrittenByTargetAndConfiguration) {
  DeepHardeningConfig config;
  config.E1 = {u".exe"};
  struct Case {
    std::u16string target;
    bool configured;
    bool written;
  };
  const Case cases[] = {
      // clang-format off
      {u"C:\\Data\\movie.SwF", true, false},  // a Flash file, whatever its case
      {u"C:\\Data\\setup.exe", true, true},   // a listed extension
      {u"C:\\Data\\notes.txt", true, false},  // an extension not listed
      {u"C:\\Data\\setup.exe", false, false}, // no deep-hardening configuration
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.target) + (c.configured ? " configured" : ""));
    Vexo::Agent::ResetAgentForTesting();
    // A null configuration means none is installed; then even a .exe target writes nothing, as the
    // fourth case shows.
    InstallDeepHardeningConfig(c.configured ? &config : nullptr);
    auto operation = Download(c.target);
    // When the first-time writer declines a download it returns false and no line appears.
    EXPECT_EQ(WriteUrlDownloadLine(*log, *operation, nullptr), c.written);
    EXPECT_EQ(Lines().size(), c.written ? 1u : 0u);
    // The re-log writer tests nothing.
    Vexo::Agent::ResetAgentForTesting();
    EXPECT_TRUE(RelogUrlDownloadLine(*log, kRecordTypeRelog, *operation));
  }
  // Clears the configuration so later tests do not inherit it.
  InstallDeepHardeningConfig(nullptr);
}

// The browser renames a finished download from its ".part" file: each URL
// the process history relates to the file's content gets its download line
// before the rename's own line.
TEST_F(DownloadDeviceLoginLinesTest, BrowserRenamingItsPartFileWritesTheDownloadsOfTheContent) {
  constexpr char16_t kFirefox[] = u"3|PROGRAMFILES|\\Web\\firefox.exe";
  constexpr char16_t kPartFile[] = u"C:\\Users\\alice\\Downloads\\setup.exe.part";
  DeepHardeningConfig config;
  config.E1 = {u".exe"};
  InstallDeepHardeningConfig(&config);
  OperationsTest::FakeRecord record;
  // These bytes reappear as c0c1...cf in the file MD5 field of the expected tail.
  record.md5 = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
  RelatedDownloads history;
  history.content = record.md5;
  // The empty middle URL gives no line: three URLs, two expected download lines per firefox case.
  history.urls = {u"https://get.example/setup.exe", u"", u"https://mirror.example/setup.exe"};
  struct Case {
    const char* name;
    std::u16string process;
    std::u16string former;
    bool historyAvailable;
    std::vector<std::string> downloads;
  };
  // The field between tail and user is each history URL in Base64; user ends with the empty
  // decoration group ;;;0 of a first-time write.
  const std::string head = "14;{T};0123456789abcdef0123456789abcdef;";
  const std::string tail = ";c0c1c2c3c4c5c6c7c8c9cacbcccdcecf;3|DOWNLOADS|\\setup.exe;";
  const std::string user = ";PC\\alice;{D};1081;;;0;0;3;77\n";
  // Download lines appear only for firefox.exe, in any case, renaming a former name ending in
  // .part with history available; the other cases give the rename line alone.
  const Case cases[] = {
      {"firefox renames its .part file",
       kFirefox,
       kPartFile,
       true,
       {head + "3|PROGRAMFILES|\\Web\\firefox.exe" + tail + "aHR0cHM6Ly9nZXQuZXhhbXBsZS9zZXR1cC5leGU=" + user,
        head + "3|PROGRAMFILES|\\Web\\firefox.exe" + tail + "aHR0cHM6Ly9taXJyb3IuZXhhbXBsZS9zZXR1cC5leGU=" + user}},
      {"names compared without case",
       u"3|PROGRAMFILES|\\Web\\FIREFOX.EXE",
       u"C:\\Users\\alice\\Downloads\\setup.exe.PART",
       true,
       {head + "3|PROGRAMFILES|\\Web\\FIREFOX.EXE" + tail + "aHR0cHM6Ly9nZXQuZXhhbXBsZS9zZXR1cC5leGU=" + user,
        head + "3|PROGRAMFILES|\\Web\\FIREFOX.EXE" + tail + "aHR0cHM6Ly9taXJyb3IuZXhhbXBsZS9zZXR1cC5leGU=" + user}},
      {"another browser", u"3|PROGRAMFILES|\\Browser\\browser.exe", kPartFile, true, {}},
      {"not from a .part file", kFirefox, u"C:\\Users\\alice\\Downloads\\setup.tmp", true, {}},
      {"no process history", kFirefox, kPartFile, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    services.historyAvailable = c.historyAvailable;
    auto operation = Staged(Vexo::kOperationTypePeRenamed, StagedValues{});
    operation->SetCanonicalProcessPath(c.process);
    operation->Event().SetTargetPath(u"C:\\Users\\alice\\Downloads\\setup.exe");
    operation->Event().SetSecondaryPath(c.former);
    operation->SetCanonicalObjectPath(u"3|DOWNLOADS|\\setup.exe");
    // The object record supplies the MD5 the history is asked about, the only content
    // RelatedDownloads answers for.
    operation->SetObjectRecord(record.AsFile(), true);
    // The generic writer of the rename is called, and the download lines are written ahead of its
    // own line, which starts with 1;7;.
    WriteGenericOperationLine(*log, *operation, 0, 0);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), c.downloads.size() + 1);
    for (size_t i = 0; i < c.downloads.size(); ++i) {
      EXPECT_EQ(lines[i].text, Expand(*operation, c.downloads[i]));
    }
    EXPECT_TRUE(lines.back().text.starts_with("1;7;")) << lines.back().text;
  }
  InstallDeepHardeningConfig(nullptr);
}

TEST_F(DownloadDeviceLoginLinesTest, DownloadWithoutUrlIsRejected) {
  auto operation = Download();
  // Without a URL the first-time writer returns false and writes a single kind-60 line in place of
  // the download.
  operation->Event().v.url.clear();
  EXPECT_FALSE(WriteUrlDownloadLine(*log, *operation, nullptr));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].text.starts_with("60;")) << Lines()[0].text;
}

TEST_F(DownloadDeviceLoginLinesTest, DeviceControlLines) {
  StagedValues values;
  values.deviceType = 3;
  values.deviceDenied = true;
  values.devicePath = u"USBSTOR\\Disk;1";
  values.deviceUniqueId = u"ID-9";
  values.deviceClassName = u"DiskDrive";
  values.deviceDescription = u"Stick";
  values.deviceManufacturer = u"Maker";
  // Operation id 7, device type 3 and the denial as 1 lead the line; the path's semicolon becomes
  // %3B behind [ESC].
  const std::string head = "47;{T};7;3;1;[ESC]USBSTOR\\Disk%3B1;ID-9;DiskDrive;;Stick;Maker;Stick;{D}";
  for (const bool relog : {false, true}) {
    SCOPED_TRACE(relog ? "again" : "first time");
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Staged(Vexo::kOperationTypeDeviceControl, values);
    operation->Event().SetOperationId(7);
    operation->decoration = u"x;y";
    EXPECT_TRUE(relog ? RelogDeviceControlLine(*log, kRecordTypeRelog, *operation)
                      : WriteDeviceControlLine(*log, *operation));
    // The first-time writer leaves the decoration out (;;;0), the re-log puts x;y in (;x;y;0).
    EXPECT_EQ(OnlyLineText(), Expand(*operation, head + (relog ? ";x;y;0\n" : ";;;0\n")));
  }
}

TEST_F(DownloadDeviceLoginLinesTest, SessionLoginLines) {
  struct Case {
    const char* name;
    int32_t action;
    uint32_t result;
    bool relog;
    std::string expected;
  };
  // An action of -1 leaves its field empty, a result of 0xFFFFFFFF prints as 4294967295, and the
  // interactive flag prints as 1.
  const Case cases[] = {
      {"a logon", 2, 0, false, "52;{T};2;10;0;CORP\\alice;1;WS-7;10.0.0.9;3389;{D};1;;;0;1081;0;3;77\n"},
      {"no action and no result", -1, 0xFFFFFFFF, false,
       "52;{T};;10;4294967295;CORP\\alice;1;WS-7;10.0.0.9;3389;{D};1;;;0;1081;0;3;77\n"},
      {"again", 2, 0, true, "52;{T};2;10;0;CORP\\alice;1;WS-7;10.0.0.9;3389;{D};1;d;e;0;1081;0;3;77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    values.loginActionType = c.action;
    values.loginType = 10;
    values.loginResultCode = c.result;
    values.loginDomain = u"CORP";
    values.loginUser = u"alice";
    values.loginInteractive = true;
    values.loginRemoteMachine = u"WS-7";
    values.loginRemoteMachineIp = u"10.0.0.9";
    values.loginRemotePort = 3389;
    auto operation = Staged(Vexo::kOperationTypeSessionLogins, values);
    operation->decoration = u"d;e";
    EXPECT_TRUE(c.relog ? RelogSessionLoginLine(*log, kRecordTypeRelog, *operation)
                        : WriteSessionLoginLine(*log, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

// Only field 0, the kind, is checked; a URL is staged for every type because a download without
// one writes a kind-60 line instead.
TEST_F(DownloadDeviceLoginLinesTest, DispatcherAndLineKindMapWriteEachKind) {
  const struct Case {
    uint32_t type;
    const char* kind;
  } cases[] = {{Vexo::kOperationTypePeUrlDownloadToFile, "14"},
               {Vexo::kOperationTypeDeviceControl, "47"},
               {Vexo::kOperationTypeSessionLogins, "52"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    for (const bool relog : {false, true}) {
      Vexo::Agent::ResetAgentForTesting();
      StagedValues values;
      values.url = u"http://get.example/";
      auto operation = Staged(c.type, values);
      // The re-log path runs through OperationToLineKind with kRecordTypeRelog, the first-time
      // path through DispatchOperationLog.
      EXPECT_TRUE(relog ? OperationToLineKind(kRecordTypeRelog, *operation)
                        : DispatchOperationLog(*log, *operation, 0));
      ASSERT_FALSE(Lines().empty());
      EXPECT_EQ(FieldsOf(Lines()[0].text)[0], c.kind);
    }
  }
}

}  // namespace
}  // namespace LogTest
