// A staged machine with a canonizer and the event registries, fake records
// and a recording stand-in for what operations ask of other layers, and
// helpers that build operations from behaviour notifications.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controller/events/event_registries.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/other_product_exclusions.h"
#include "controller/util/config/install_directory.h"
#include "controller/util/config/install_path.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/path_drive_type.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/system/process_facts.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/notification_object.h"
#include "host/tests/ol_event_writer.h"
#include "host/time_service.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace OperationsTest {

using Vexo::Controller::COperationInfoBase;
using Vexo::Controller::DataControlRecord;
using Vexo::Controller::FileRecord;
using Vexo::Controller::PathRecord;

// Behaviour notifications are made with this code and the same code is handed to Init, so the two
// must stay equal for Init to read them as behaviour notifications.
inline constexpr uint32_t kBehaviourCode = 0x200014;
// Alice and Bob each have a SID and a process id; OperationsMachine stages a process with each id
// running as that user, in sessions 1 and 2.
inline constexpr char16_t kAliceSid[] = u"S-1-5-21-1-2-3-1001";
inline constexpr uint32_t kAliceProcess = 2000;
inline constexpr char16_t kBobSid[] = u"S-1-5-21-1-2-3-1002";
inline constexpr uint32_t kBobProcess = 2100;

// A record of the fake record tables; the operation sees it only through
// its handle.
struct FakeRecord {
  // Returned by FileRecordKey; the operation never reads these fields directly, only through
  // FakeOperationServices.
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> md5{};
  uint32_t recordClass = 0;
  uint8_t state = 0;
  uint8_t field7 = 0;
  uint64_t flags = 0;
  uint64_t lastAnalysis = 0;
  uint64_t created = 0;
  uint64_t fileTime = 0;
  // Set by SetFileRecordField7, SetFileRecordFileTime and SetFileRecordStatus, and read back by
  // IsFileRecordModified and IsDataControlRecordModified, so a test can check whether an operation
  // changed the record. SetFileRecordFlagBits and ClaimFileRecordFlagBits leave it alone.
  bool modified = false;
  uint32_t status = 0;         // field 9 (a path record's submission status)
  uint32_t detection = 0;      // field 5
  std::u16string shortText{};  // field 13
  std::array<uint8_t, 32> blake2s{};

  // The handle given to an operation is the FakeRecord's own address cast to the record type. Of
  // casts it back, so every fake accessor reads and writes the same fields. A handle must come
  // from one of these three casts; any other pointer would be read as a FakeRecord.
  FileRecord* AsFile() { return reinterpret_cast<FileRecord*>(this); }
  PathRecord* AsPath() { return reinterpret_cast<PathRecord*>(this); }
  DataControlRecord* AsDataControl() { return reinterpret_cast<DataControlRecord*>(this); }
  static FakeRecord& Of(void* handle) { return *static_cast<FakeRecord*>(handle); }
};

// One record given back by an operation.
struct Released {
  // The table name is fixed by the services method that received the record: "own" is recorded by
  // FreeOwnFileRecord, which always stores state 0.
  std::string table;  // "file", "path", "data-control" or "own"
  void* record;
  uint32_t state;
  // The defaulted equality lets a test compare the whole released list with an expected list,
  // order included.
  bool operator==(const Released&) const = default;
};

// It installs itself as the process-wide OperationServices when constructed and puts the previous
// one back when destroyed, so it answers only while it lives. The public fields script its
// answers, and the vectors and counters record what was asked. Copying is deleted because each
// copy would restore the same previous services again on destruction.
class FakeOperationServices final : public Vexo::Controller::OperationServices {
 public:
  FakeOperationServices() { m_previous = Vexo::Controller::InstallOperationServices(this); }
  ~FakeOperationServices() override { Vexo::Controller::InstallOperationServices(m_previous); }
  FakeOperationServices(const FakeOperationServices&) = delete;
  FakeOperationServices& operator=(const FakeOperationServices&) = delete;

  // Setting withTimeService to false makes operations see no time service at all, instead of one
  // that answers.
  HostTimeService* TimeService() override { return withTimeService ? timeService.get() : nullptr; }
  bool IsNewerGeneration() override { return newerGeneration; }
  IConfigurable* Configuration() override { return configuration; }
  CConfigMgrPLG* ConfigManager() override { return configManager; }
  // Only the single kind held in importantKind counts as important; the default 0xFFFFFFFF matches
  // that value and no other.
  bool IsImportantEventKind(uint32_t kind) override { return kind == importantKind; }
  // The state and age are ignored, so every record gets the same scripted interval.
  uint64_t RecheckIntervalSeconds(uint8_t /*state*/, uint64_t /*age*/) override { return recheckInterval; }
  bool ProcessHistoryAvailable() override { return historyAvailable; }
  // Each call adds the process id to historyProcessIds so a test can see which processes were
  // looked up. The items are copied whole whatever the target, and the scripted status is returned
  // unchanged.
  uint32_t HistoryCollectLimited(uint32_t processId, std::u16string_view /*target*/,
                                 std::vector<Vexo::Controller::HistoryProcessItem>& items) override {
    historyProcessIds.push_back(processId);
    items = historyItems;
    return historyItemsStatus;
  }
  // Every process id gets the same user and status.
  uint32_t HistoryCollectProcessUser(uint32_t /*processId*/, std::u16string& user) override {
    user = historyUser;
    return historyUserStatus;
  }
  // An id missing from the map gives false and leaves `image` untouched. The command-line lookup
  // below follows the same rule.
  bool HistoryProcessImage(uint32_t processId, std::u16string& image) override {
    const auto found = historyImages.find(processId);
    if (found == historyImages.end()) return false;
    image = found->second;
    return true;
  }
  bool HistoryProcessCommandLine(uint32_t processId, std::u16string& commandLine) override {
    const auto found = historyCommandLines.find(processId);
    if (found == historyCommandLines.end()) return false;
    commandLine = found->second;
    return true;
  }
  uint64_t HistoryRelatedProcessId(uint32_t processId) override {
    const auto found = historyParents.find(processId);
    // UINT64_MAX is the answer when no related process is known for the id.
    return found != historyParents.end() ? found->second : UINT64_MAX;
  }
  // A hit copies the scripted writer image; the writer key is always 0.
  bool PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage, uint64_t& writerKey) override {
    const auto found = pathWriters.find(std::u16string(path));
    if (found == pathWriters.end()) return false;
    writerImage = found->second;
    writerKey = 0;
    return true;
  }

  // Releases are appended in call order with the state passed, so a test can check which records
  // were given back, to which table, in which order and with which state.
  void ReleaseFileRecord(FileRecord* record, uint32_t state) override { released.push_back({"file", record, state}); }
  void ReleasePathRecord(PathRecord* record, uint32_t state) override { released.push_back({"path", record, state}); }
  void ReleaseDataControlRecord(DataControlRecord* record, uint32_t state) override {
    released.push_back({"data-control", record, state});
  }
  void FreeOwnFileRecord(FileRecord* record) override { released.push_back({"own", record, 0}); }
  bool IsFileRecordModified(FileRecord* record) override { return FakeRecord::Of(record).modified; }
  bool IsDataControlRecordModified(DataControlRecord* record) override { return FakeRecord::Of(record).modified; }
  std::array<uint8_t, 16> FileRecordKey(FileRecord* record) override { return FakeRecord::Of(record).key; }
  uint32_t FileRecordClass(FileRecord* record) override { return FakeRecord::Of(record).recordClass; }
  uint8_t FileRecordState(FileRecord* record) override { return FakeRecord::Of(record).state; }
  uint8_t FileRecordField7(FileRecord* record) override { return FakeRecord::Of(record).field7; }
  // This setter and the two like it below mark the record modified; the flag setters do not.
  void SetFileRecordField7(FileRecord* record, uint8_t value) override {
    FakeRecord::Of(record).field7 = value;
    FakeRecord::Of(record).modified = true;
  }
  uint64_t FileRecordLastAnalysisTime(FileRecord* record) override { return FakeRecord::Of(record).lastAnalysis; }
  uint64_t FileRecordFlags(FileRecord* record) override { return FakeRecord::Of(record).flags; }
  void SetFileRecordFlagBits(FileRecord* record, uint64_t bits) override { FakeRecord::Of(record).flags |= bits; }
  // The claim fails, leaving the flags as they are, if any requested bit is already set; otherwise
  // all of them are set. With flags 0b0100, bits 0b0110 give false and no change, while bits
  // 0b0011 give true and flags 0b0111.
  bool ClaimFileRecordFlagBits(FileRecord* record, uint64_t bits) override {
    uint64_t& flags = FakeRecord::Of(record).flags;
    if ((flags & bits) != 0) return false;
    flags |= bits;
    return true;
  }
  uint64_t FileRecordCreationTime(FileRecord* record) override { return FakeRecord::Of(record).created; }
  uint64_t FileRecordFileTime(FileRecord* record) override { return FakeRecord::Of(record).fileTime; }
  void SetFileRecordFileTime(FileRecord* record, uint64_t fileTime) override {
    FakeRecord::Of(record).fileTime = fileTime;
    FakeRecord::Of(record).modified = true;
  }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* record) override { return FakeRecord::Of(record).md5; }
  std::array<uint8_t, 32> FileRecordBlake2(FileRecord* record) override { return FakeRecord::Of(record).blake2s; }
  uint32_t FileRecordStatus(FileRecord* record) override { return FakeRecord::Of(record).status; }
  void SetFileRecordStatus(FileRecord* record, uint32_t status) override {
    FakeRecord::Of(record).status = status;
    FakeRecord::Of(record).modified = true;
  }
  uint32_t FileRecordDetection(FileRecord* record) override { return FakeRecord::Of(record).detection; }
  std::u16string FileRecordShortText(FileRecord* record) override { return FakeRecord::Of(record).shortText; }
  // The hash-state records, by MD5, while hashStates is set.
  bool HashStatesAvailable() override { return hashStates; }
  // Builds the 16-byte key from the raw MD5 and ORs high<<32|low into that key's flags, so earlier
  // bits are kept. For example, low 1 and high 2 add 0x0000000200000001. The result is always 0.
  uint32_t SetHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t high) override {
    std::array<uint8_t, 16> key{};
    std::copy(md5, md5 + 16, key.begin());
    hashStateFlags[key] |= (uint64_t{high} << 32) | low;
    return 0;
  }
  // The test returns 0 only when the MD5 has an entry and every wanted bit is set in it. Otherwise
  // it returns 0x80000000. For example, after flags 1 were set, asking for low 3 fails. An MD5
  // never set fails even when no bits are wanted.
  uint32_t TestHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t high) override {
    std::array<uint8_t, 16> key{};
    std::copy(md5, md5 + 16, key.begin());
    const uint64_t wanted = (uint64_t{high} << 32) | low;
    const auto found = hashStateFlags.find(key);
    return found != hashStateFlags.end() && (found->second & wanted) == wanted ? 0 : 0x80000000;
  }
  uint64_t PathRecordFlags(PathRecord* record) override { return FakeRecord::Of(record).flags; }
  uint64_t PathRecordCreationTime(PathRecord* record) override { return FakeRecord::Of(record).created; }
  uint64_t DataControlRecordFlags(DataControlRecord* record) override { return FakeRecord::Of(record).flags; }

  // A pending entry is always accepted; the log text records the order of pending, commit and
  // relog calls.
  bool EnterPendingEventLog(uint64_t eventId) override {
    eventLog.push_back("pending " + std::to_string(eventId));
    return true;
  }
  // For example, event 41 logged with the scope flag is recorded as "logged 41 scope", and
  // unlogged without it as "not logged 41".
  void CommitEventLog(uint64_t eventId, bool logged, bool scopeFlag) override {
    eventLog.push_back((logged ? "logged " : "not logged ") + std::to_string(eventId) + (scopeFlag ? " scope" : ""));
  }
  // The relog is recorded by the operation's own event id, and the call always reports failure.
  bool RelogEvent(COperationInfoBase& operation) override {
    eventLog.push_back("relog " + std::to_string(operation.GetEventLogScope().EventId()));
    return false;
  }
  // Only the number of merges is kept; the statistics themselves are not read.
  void MergeLogDomains(const Vexo::Controller::CDNSStatistics* /*domains*/) override { ++domainsMerged; }

  bool IsGlobalSwitchOn() override { return globalSwitch; }
  // Behaviour "1000" follows behaviour1000; any other behaviour is on only when it equals
  // otherBehaviourOn.
  bool IsBehaviourSwitchOn(std::u16string_view behaviour) override {
    return behaviour == u"1000" ? behaviour1000 : behaviour == otherBehaviourOn;
  }
  // A case-sensitive prefix match on the raw path; an empty l1Folder puts no folder in the list.
  bool IsParentFolderInDeepHardeningL1(std::u16string_view path) override {
    return !l1Folder.empty() && path.starts_with(l1Folder);
  }
  // An exact match; an empty scriptHostPath blocks nothing.
  bool IsBlockUnknownScriptHost(std::u16string_view canonicalPath) override {
    return !scriptHostPath.empty() && canonicalPath == scriptHostPath;
  }
  // The knowledge cache counts as present exactly when a user rule path is set, and the user is
  // ignored when matching.
  bool HashKnowledgeCacheExists() override { return !userRulePath.empty(); }
  bool MatchUserPathRule(std::u16string_view /*user*/, std::u16string_view upperPath) override {
    return upperPath == userRulePath;
  }
  bool CacheRegistryHashValue(std::u16string_view keyPath,
                              std::map<std::array<uint8_t, 16>, std::u16string>& table) override {
    // Only the one open-command key path adds an entry, mapping pythonMd5 to an interpreter path.
    // Every other key adds nothing, and the call always succeeds.
    if (keyPath == u"Python.File\\shell\\open\\command") table[pythonMd5] = u"C:\\Python\\python.exe";
    return true;
  }

  // The time service is created with this call log, so both share it.
  std::shared_ptr<Vexo::Host::CallLog> log = std::make_shared<Vexo::Host::CallLog>();
  VexoPtr<Vexo::Host::TimeService> timeService = Vexo::Host::TimeService::Create(log);
  bool withTimeService = true;
  IConfigurable* configuration = nullptr;
  CConfigMgrPLG* configManager = nullptr;
  bool newerGeneration = false;
  uint32_t importantKind = 0xFFFFFFFF;
  uint64_t recheckInterval = 0;
  bool historyAvailable = false;
  std::vector<Vexo::Controller::HistoryProcessItem> historyItems;
  uint32_t historyItemsStatus = 0;
  std::u16string historyUser;
  uint32_t historyUserStatus = 0;
  std::vector<uint32_t> historyProcessIds;
  // Tests fill these maps per process id or path; a missing entry makes the matching history
  // lookup fail.
  std::map<uint32_t, std::u16string> historyImages;        // the history's image path per process id
  std::map<uint32_t, std::u16string> historyCommandLines;  // its command line per process id
  std::map<uint32_t, uint64_t> historyParents;             // its related (parent) process per process id
  std::map<std::u16string, std::u16string> pathWriters;    // the history's writer image per target path
  std::vector<Released> released;
  std::vector<std::string> eventLog;
  int domainsMerged = 0;
  bool globalSwitch = true;
  bool behaviour1000 = true;
  std::u16string otherBehaviourOn;  // one more behaviour whose switch is on
  std::u16string l1Folder;
  std::u16string scriptHostPath;
  std::u16string userRulePath;
  std::array<uint8_t, 16> pythonMd5{0x9A};
  bool hashStates = false;
  std::map<std::array<uint8_t, 16>, uint64_t> hashStateFlags;

 private:
  Vexo::Controller::OperationServices* m_previous = nullptr;
};

// The texts of the operation records' trace messages while it lives.
class OperationTraceLines {
 public:
  // The trace provider is returned as const, hence the casts. It is switched to verbose level with
  // every flag bit so no operation message is filtered out. Then a sink is installed that keeps
  // only records of module "controller_operations".
  OperationTraceLines() {
    const_cast<Vexo::Os::TraceProvider&>(Vexo::Controller::OperationTrace()).Enable(Vexo::Os::kTraceLevelVerbose, ~0u);
    m_previous = Vexo::Os::SetTraceSink([this](const Vexo::Os::TraceRecord& record) {
      if (record.module == "controller_operations") {
        // The sink can be called on whatever thread traces, so lines are added under the lock that
        // Count and Clear also take.
        std::lock_guard hold(m_lock);
        m_lines.emplace_back(record.text);
      }
    });
  }
  ~OperationTraceLines() {
    // The previous sink goes back before tracing is disabled, so no record reaches the lambda's
    // `this` after this object is gone.
    Vexo::Os::SetTraceSink(m_previous);
    const_cast<Vexo::Os::TraceProvider&>(Vexo::Controller::OperationTrace()).Disable();
  }
  OperationTraceLines(const OperationTraceLines&) = delete;
  OperationTraceLines& operator=(const OperationTraceLines&) = delete;

  // How many lines contain `text`.
  size_t Count(std::string_view text) {
    std::lock_guard hold(m_lock);
    size_t count = 0;
    for (const std::string& line : m_lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  void Clear() {
    std::lock_guard hold(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
  Vexo::Os::TraceSink m_previous;
};

// It returns the builder rather than an installed machine, so a fixture can add registry values,
// files and folders before calling Install.
inline Vexo::Os::SimMachineBuilder OperationsMachine() {
  Vexo::Os::SimMachineBuilder builder;
  // The document's content "twelve bytes" is exactly 12 bytes long. Bob's and Alice's programs
  // under C:\Shared are owned by their SIDs, and the Share entry exposes that folder under the
  // name "shared".
  builder.User(kAliceSid, u"alice", u"PC")
      .User(kBobSid, u"bob", u"PC")
      .File(u"C:\\Windows\\explorer.exe", "MZ")
      .File(u"C:\\Windows\\SysWOW64\\ntvdm.exe", "MZ")
      .File(u"C:\\Data\\report.doc", "twelve bytes")
      // A cloud placeholder (recalled on data access) and a file carrying
      // the data-control mark.
      .File({.path = u"C:\\Cloud\\placeholder.doc", .content = "x", .attributes = 0x00400020u})
      .File({.path = u"C:\\Data\\marked.doc",
             .content = "marked",
             .extendedAttributes = {{.name = "KVDLPPIC", .value = {'K', 'V', 'D', 'L', 'P', 'P', 'I', 'C'}}}})
      // A folder this machine shares, holding a program of each user.
      .File({.path = u"C:\\Shared\\bobs.exe", .content = "MZ", .ownerSid = kBobSid})
      .File({.path = u"C:\\Shared\\alices.exe", .content = "MZ", .ownerSid = kAliceSid})
      .Share(u"shared", u"C:\\Shared")
      .Process({.id = kAliceProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 1, .userSid = kAliceSid})
      .Process({.id = kBobProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 2, .userSid = kBobSid});
  return builder;
}

// What a behaviour notification carries.
struct Notified {
  // The defaults describe operation type 1 by Alice's explorer process on report.doc, with event
  // 41.
  uint32_t operationType = 1;
  std::u16string target = u"C:\\Data\\report.doc";
  std::u16string image = u"C:\\Windows\\explorer.exe";
  uint64_t processId = kAliceProcess;
  uint64_t eventId = 41;
  uint32_t operationId = 10001;  // the interception event number
};

// Each test runs on its staged machine with the embedded canonizer, the
// event registries, the operation globals and a manual clock.
class OperationsTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forget runs before the machine is installed, so caches filled during an earlier test are not
    // read here. The canonizer, event registries and operation globals are then created in that
    // order.
    Forget();
    m_machine = std::make_unique<Vexo::Os::SimMachineScope>(OperationsMachine().Install());
    Vexo::Controller::CreateCanonizer(nullptr, nullptr);
    Vexo::Controller::InitEventRegistries();
    Vexo::Controller::InitOperationGlobals();
  }
  void TearDown() override {
    // The globals are freed before the canonizer is destroyed, the reverse of the order they were
    // made in. The staged machine itself stays installed until the fixture is destroyed.
    Vexo::Controller::FreeOperationGlobals();
    Vexo::Controller::DestroyCanonizer();
    Forget();
  }
  // This resets the cached file, process, machine, drive-type and install-path facts.
  static void Forget() {
    Vexo::Controller::ResetNativeFileCallsForTesting();
    Vexo::Controller::ResetProcessCallsForTesting();
    Vexo::Controller::ResetMachineFactsForTesting();
    Vexo::Controller::ResetPathDriveTypeCacheForTesting();
    Vexo::Controller::ResetInstallPathCacheForTesting();
    Vexo::Controller::ResetInstallDirectoryPrefixForTesting();
    // Each test's clock starts at the same instant: an operation of an
    // earlier test would count as a repeat.
    Vexo::Controller::ClearRepeatKeys();
  }

  // The behaviour notification of `what`.
  static VexoPtr<Vexo::Host::NotificationObject> Notification(const Notified& what) {
    using Vexo::Host::Testing::OLEventWriter;
    // The writer takes the operation type, the interception event number and the process id. An
    // empty image or target leaves its item out entirely rather than writing it empty.
    OLEventWriter record(what.operationType, what.operationId, what.processId);
    if (!what.image.empty()) record.Text(Vexo::Host::Testing::kItemImagePath, what.image);
    if (!what.target.empty()) record.Text(Vexo::Host::Testing::kItemTargetPath, what.target);
    auto notification = Vexo::Host::NotificationObject::Make(kBehaviourCode);
    notification->SetEventId(what.eventId);
    // The encoded event travels as the "OLEvent" bytes of a notification carrying kBehaviourCode
    // and the event id.
    notification->SetBytes(u"OLEvent", record.Bytes());
    return notification;
  }

  // A new operation (count 1) initialised from the notification of `what`;
  // `status` receives Init's answer.
  static VexoPtr<COperationInfoBase> Operation(const Notified& what, uint32_t* status = nullptr) {
    // Adopt takes the new object without adding a reference, which gives the count of 1. The
    // operation is returned even when Init refuses it, so callers check GetEvent or the status
    // before relying on it.
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(what.eventId, true, true));
    auto notification = Notification(what);
    const uint32_t result = operation->Init(notification.get(), kBehaviourCode);
    if (status != nullptr) *status = result;
    return operation;
  }

  // Members are constructed in declaration order, so the manual clock exists before the fake
  // services install themselves and outlives them.
  Vexo::Os::ScopedManualClock clock;
  FakeOperationServices services;

 private:
  std::unique_ptr<Vexo::Os::SimMachineScope> m_machine;
};

}  // namespace OperationsTest
