// The protection object's handling of the decoy notification and of the
// tasks it queues.
#include <utility>

#include "decoy/decoy_files_tech.h"
#include "decoy/decoy_path_tests.h"
#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "decoy/local_time_text.h"
#include "decoy/evidence_analysis_behavior.h"
#include "decoy/process_kill.h"
#include "decoy/system_texts.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/files.h"

namespace Vexo::Decoy {
namespace {

// Releases a process object of the history.
struct ProcessRelease {
  // The deleter accepts null, so a failed history lookup can still be held in a ProcessRef.
  void operator()(HostProcessObject* process) const {
    if (process != nullptr) {
      process->Release();
    }
  }
};
using ProcessRef = std::unique_ptr<HostProcessObject, ProcessRelease>;

std::u16string TextOf(const char16_t* text) { return text == nullptr ? std::u16string() : std::u16string(text); }

// A path exists when its attributes can be read; files and directories both count.
bool Exists(const std::u16string& path) { return Os::GetFileAttributesW(path.c_str()) != Os::INVALID_FILE_ATTRIBUTES; }

// A new Desktop is checked up to six times with 5 s pauses between checks, so the wait is about 25
// s at most before planting goes ahead anyway.
constexpr int kDesktopChecks = 6;
constexpr uint32_t kDesktopCheckPauseMs = 5000;
constexpr uint32_t kDeletedProfilePauseMs = 30'000;
// A kill task is retried only while its attempt is below 4.
constexpr int32_t kLastKillAttempt = 4;

void TraceTaskGivenUp(const std::u16string& path) {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgTaskQueue,
                       "directory task for {} given up: protection stops", WideToUtf8(path));
}

}  // namespace

void DecoyFilesTech::HandleDecoyNotification(HostNotification& notification) {
  // The process id is read before the code check, so a process in the kill set gets a deny answer
  // on every notification that reaches here, whatever its code.
  uint64_t processId = 0;
  uint32_t size = sizeof(processId);
  if (Failed(notification.ReadFixedValue(u"ProcessPID", &processId, &size)) || size != sizeof(processId)) {
    processId = 0;
  }
  if (m_killSet.Contains(processId)) {
    SetNotificationResponse(notification, kResponseDeny);
    return;
  }
  if (notification.GetCode() != kDecoyNotificationCode) {
    return;
  }
  DecoyEvent event = ReadDecoyEvent(notification);
  std::u16string imagePath;
  std::u16string commandLine;
  if (m_processHistory) {
    // The history is looked up by a 32-bit id, so the 64-bit process id is truncated; image path
    // and command line stay empty when the process is unknown.
    ProcessRef process(m_processHistory->FindProcess(static_cast<uint32_t>(event.processId)));
    if (process) {
      imagePath = TextOf(process->GetImagePath());
      commandLine = TextOf(process->GetCommandLine());
    }
  }
  // The integrity test receives the event tag along with the path.
  const DecisionTests tests{
      [this](std::u16string_view path) { return IsDecoyDirectory(path); },
      [](std::u16string_view path) { return IsDecoyFile(path); },
      [](std::u16string_view path) { return IsUserDesktopDirectory(path); },
      [this](std::u16string_view path, uint32_t tag) { return CheckDecoyFileIntegrity(path, tag); },
  };
  // The operation text is taken before the decision, so a rename turned into a deletion is still
  // traced as RENAME, while the target shown is the rewritten one.
  const char* operation = OperationCodeToText(event.operation);
  const DecoyDecision decision = DecideDecoyEvent(event, tests, m_rateRecords, m_rateWindowMs);
  switch (decision.kind) {
    case DecoyDecision::Kind::Offending:
      DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelWarning, kMsgOffending,
                           "[{}] offending {} by process {} at {}: {}", Os::Hex(event.tag), operation, event.processId,
                           FormatLocalTime(event.timestamp), WideToUtf8(event.target));
      RunOffendingSteps(notification, event, decision.path, imagePath, commandLine);
      return;
    case DecoyDecision::Kind::DirectoryRenamed:
      m_directoryQueue.Push(std::make_shared<DecoyDirectoryRenamedTask>(decision.path));
      return;
    case DecoyDecision::Kind::DirectoryDeleted:
      m_directoryQueue.Push(std::make_shared<DecoyDirectoryDeletedTask>(decision.path));
      return;
    case DecoyDecision::Kind::DesktopCreated:
      m_directoryQueue.Push(std::make_shared<UserDesktopDirectoryCreatedTask>(decision.path));
      return;
    case DecoyDecision::Kind::Nothing:
      return;
  }
}

void DecoyFilesTech::RunOffendingSteps(HostNotification& notification, DecoyEvent& event,
                                       const std::u16string& offendingPath, const std::u16string& imagePath,
                                       const std::u16string& commandLine) {
  // With killing on, the pid joins the kill set at once, so its later operations are denied while
  // the kill task waits; a MODIFY itself is not denied here, but the other offending operations
  // are.
  if (m_killFlag) {
    m_killSet.Add(event.processId);
    if (event.operation != kOperationModify) {
      SetNotificationResponse(notification, kResponseDeny);
    }
    auto task = std::make_shared<ProcessKillTask>();
    task->tag = event.tag;
    task->processId = event.processId;
    task->offendingPath = offendingPath;
    task->targetPath = event.target;
    task->sourcePath = event.path;
    m_killQueue.Push(std::move(task));
  }
  // Evidence analysis starts only when m_reported does not already list this interception id.
  if (!m_reported.IsInterceptionReported(event.interceptionId)) {
    StartEvidenceAnalysis(imagePath, BuildDecoyEvidenceRecord(event, imagePath), commandLine, event.target,
                          event.remoteAddress, event.interceptionId);
  }
}

void DecoyFilesTech::PrepareTaskQueues() {
  // Old tasks and handlers are dropped first, so each queue has one handler even when preparation
  // runs again.
  m_directoryQueue.DropTasksAndHandlers();
  m_killQueue.DropTasksAndHandlers();
  m_directoryQueue.RegisterHandler([this](const std::shared_ptr<AbstractTask>& task) { HandleDirectoryTask(task); });
  m_killQueue.RegisterHandler([this](const std::shared_ptr<AbstractTask>& task) { HandleProcessKillTask(task); });
}

void DecoyFilesTech::HandleDirectoryTask(const std::shared_ptr<AbstractTask>& task) {
  if (const auto* desktop = dynamic_cast<const UserDesktopDirectoryCreatedTask*>(task.get())) {
    // The long form's "\\?\" comes off; a path the host gave without it is
    // taken whole (the Desktop test accepts both forms).
    const std::u16string desktopPath = StripLongPathPrefix(std::u16string_view(desktop->Path()));
    const std::u16string profile = ParentDirectory(desktopPath);
    const std::u16string documents = profile + u"\\Documents";
    // The loop breaks as soon as both folders exist; after the last check there is no pause, and
    // planting goes on with whichever folders exist.
    for (int check = 1; check <= kDesktopChecks; ++check) {
      if (Exists(desktopPath) && Exists(documents)) {
        break;
      }
      // A false Pause ends the task without planting.
      if (check < kDesktopChecks && !m_directoryQueue.Pause(kDesktopCheckPauseMs)) {
        TraceTaskGivenUp(desktopPath);
        return;  // protection stops: the next start builds the lists afresh
      }
    }
    // Temporary profiles get no decoys.
    if (IsTemporaryProfile(profile)) {
      return;
    }
    DecoyDirectorySet set;
    DecoyEntryMap list;
    for (const std::u16string& folder : {desktopPath, documents}) {
      if (Exists(folder)) {
        AddFolderDecoyDirectories(set, list, folder);
      }
    }
    {
      // Planting runs under the planting lock that the restore pass also takes, so the two never
      // write decoy files at once; the new entries are then merged into the current lists rather
      // than replacing them.
      std::lock_guard lock(m_plantingLock);
      m_planter.PlantAllDecoys(list);
    }
    m_directories.MergeDecoyDirectorySets(set, list);
    RefreshFilter();
    return;
  }
  if (const auto* deleted = dynamic_cast<const DecoyDirectoryDeletedTask*>(task.get())) {
    const std::u16string bare = StripLongPathPrefix(std::u16string_view(deleted->Path()));
    const std::string profiles = AsciiLowerCopy(GetProfilesDirectoryUtf8());
    const std::string bareUtf8 = WideToUtf8(bare);
    const bool inProfile = !profiles.empty() && bareUtf8.rfind(profiles + "\\", 0) == 0;
    if (inProfile) {
      const std::u16string profileDirectory = ParentDirectory(ParentDirectory(bare));
      // The 30 s wait comes before the profile's existence is checked; a false Pause gives the
      // task up.
      if (!m_directoryQueue.Pause(kDeletedProfilePauseMs)) {
        TraceTaskGivenUp(bare);
        return;
      }
      // When the whole profile is gone, the lists are rebuilt and replaced without planting
      // anything.
      if (!Exists(profileDirectory)) {
        DecoyDirectorySet set;
        DecoyEntryMap list;
        BuildDecoyDirectoryList(set, list, m_pathList.get());
        m_directories.SetDecoyDirectorySets(set, list);
        RefreshFilter();
        return;
      }
    }
    // Otherwise decoys are planted only in directories that the fresh list has and the current
    // copy lacks, matched by directory path.
    const DecoyEntryMap old = m_directories.CopyDecoyEntryMap();
    DecoyDirectorySet set;
    DecoyEntryMap list;
    BuildDecoyDirectoryList(set, list, m_pathList.get());
    DecoyEntryMap added;
    for (const auto& [directory, entry] : list) {
      if (old.count(directory) == 0) {
        added.emplace(directory, entry);
      }
    }
    if (!added.empty()) {
      {
        std::lock_guard lock(m_plantingLock);
        m_planter.PlantAllDecoys(added);
      }
      m_directories.SetDecoyDirectorySets(set, list);
      RefreshFilter();
    } else {
      PlantDecoysInDirectory(deleted->Path());
    }
    return;
  }
  if (const auto* renamed = dynamic_cast<const DecoyDirectoryRenamedTask*>(task.get())) {
    // The renamed task carries the old path, so decoys are planted again where the directory was.
    PlantDecoysInDirectory(renamed->Path());
  }
}

void DecoyFilesTech::HandleProcessKillTask(const std::shared_ptr<AbstractTask>& task) {
  const auto* kill = dynamic_cast<const ProcessKillTask*>(task.get());
  if (kill == nullptr) {
    return;
  }
  // Image path and start time are read before the termination, while the history may still hold
  // the process; without a history they stay empty and zero.
  ProcessRef process(m_processHistory ? m_processHistory->FindProcess(static_cast<uint32_t>(kill->processId))
                                      : nullptr);
  const std::u16string imagePath = process ? TextOf(process->GetImagePath()) : std::u16string();
  const uint64_t startTime = process ? process->GetStartTime() : 0;
  const KillOutcome outcome = TerminateOffendingProcess(static_cast<uint32_t>(kill->processId), startTime);
  // A process still running is queued again as a copy of the task with the next attempt number,
  // until attempt 4 is reached; the trace names the attempt just made.
  if (outcome == KillOutcome::StillRunning && kill->attempt < kLastKillAttempt) {
    auto retry = std::make_shared<ProcessKillTask>(*kill);
    retry->attempt = kill->attempt + 1;
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelWarning, kMsgKill, "[{}] process {} not ended, attempt {}",
                         Os::Hex(kill->tag), kill->processId, kill->attempt);
    m_killQueue.Push(std::move(retry));
    return;
  }
  // On any other outcome, or after the last attempt, the pid leaves the kill set so its
  // notifications are no longer denied; the kill is then reported and the tree ended.
  m_killSet.Remove(kill->processId);
  SendKillReport(imagePath);
  if (process) {
    // Without a history entry, no process tree is collected.
    KillProcessTree(kill->tag, process.get());
  }
  // An empty offending path, which comes from a decoy name created in a decoy directory, leaves
  // nothing to restore.
  if (!kill->offendingPath.empty()) {
    const bool restored = restoreDecoyFile(WideToUtf8(kill->offendingPath));
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgKill, "[{}] decoy {} restored: {}",
                         Os::Hex(kill->tag), WideToUtf8(kill->offendingPath), restored);
  }
}

VexoPtr<HostNotification> DecoyFilesTech::CreateHostNotification(uint32_t code, uint32_t flag) {
  if (!m_notifications) {
    return nullptr;
  }
  VexoPtr<HostNotification> notification =
      VexoPtr<HostNotification>::Adopt(m_notifications->Create(code, kDecoyObjectId, flag, 0));
  bool accepted = false;
  if (!notification || Failed(m_notifications->AcceptNotification(notification.get(), &accepted)) || !accepted) {
    return nullptr;
  }
  return notification;
}

void DecoyFilesTech::SendKillReport(const std::u16string& imagePath) {
  VexoPtr<HostNotification> report = CreateHostNotification(kKillReportCode, 0);
  if (!report) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "kill report: no notification");
    return;
  }
  uint32_t action = kKillReportAction;
  uint32_t sampleType = kKillReportSampleType;
  uint32_t source = kDecoyReportSourceId;
  uint8_t yes = 1;
  const std::u16string path = imagePath;
  const HostValueField actionField{kHostValueNumber32, 4, &action};
  const HostValueField sampleField{kHostValueNumber32, 4, &sampleType};
  // The text size is counted in UTF-16 units, including the terminator.
  const HostValueField pathField{kHostValueText, static_cast<uint32_t>(path.size() + 1),
                                 const_cast<char16_t*>(path.c_str())};
  // One boolean field serves both ShowToUser and Report.
  const HostValueField yesField{kHostValueBool, 1, &yes};
  const HostValueField sourceField{kHostValueNumber32, 4, &source};
  report->AddValue(u"ProductAction", &actionField);
  report->AddValue(u"SampleType", &sampleField);
  report->AddValue(u"Path", &pathField);
  report->AddValue(u"ShowToUser", &yesField);
  report->AddValue(u"Report", &yesField);
  report->AddValue(u"SourceID", &sourceField);
  if (const uint32_t status = m_notifications->Send(report.get(), nullptr); Failed(status)) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "kill report refused: {}", Os::Hex(status));
  }
}

void DecoyFilesTech::KillProcessTree(uint32_t tag, HostProcessObject* process) {
  ProcessAttribution attribution(m_processHistory.get(), m_filter.ExcludedApplicationImages(), GetSystemDirectoryText(),
                                 m_verboseTrace);
  // The ids to end are gathered from the process and the tag, with the excluded application images
  // and the system directory passed in; nothing is killed when none come back.
  const std::vector<uint64_t> ids = attribution.CollectProcessesToKill(tag, *process);
  if (!ids.empty()) {
    attribution.KillProcess(ids);
  }
}

void DecoyFilesTech::StartEvidenceAnalysis(const std::u16string& imagePath, const std::vector<uint8_t>& record,
                                           const std::u16string& commandLine, const std::u16string& targetPath,
                                           const std::vector<uint8_t>& remoteAddress, uint32_t interceptionId) {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelVerbose, kMsgAnalysis, "evidence analysis of {}",
                       WideToUtf8(imagePath));
  if (!m_analysis) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgAnalysis, "evidence analysis: no analysis service");
    return;
  }
  // The behaviour object carries the target path, remote address and interception id into the
  // analysis.
  auto behaviour = VexoPtr<EvidenceAnalysisBehavior>::Adopt(
      new EvidenceAnalysisBehavior(this, targetPath, remoteAddress, interceptionId));
  VexoPtr<Evidence::IAnalysisRequest> request;
  {
    // The created analysis is released at the end of this block; only the request interface
    // obtained from it is kept.
    VexoPtr<IVexoInterface> analysis =
        VexoPtr<IVexoInterface>::Adopt(m_analysis->CreateAnalysis(Evidence::kEvidenceAnalysisType, behaviour.get()));
    if (analysis) {
      analysis->QueryInterface(Evidence::IAnalysisRequest::kIid, request.ReceiveVoid());
    }
  }
  if (!request) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgAnalysis, "evidence analysis: no request");
    return;
  }
  // A process unknown to the history is analysed under the service image subject instead of an
  // empty path.
  const std::u16string subject = imagePath.empty() ? ServiceImageSubject() : imagePath;
  const char* failed = nullptr;
  // The setters run in order and stop at the first refusal; image path and command line are set
  // only when known.
  if (!request->SetText(Evidence::kSubjectProperty, subject.c_str())) {
    failed = "subject refused";
  } else if (!request->SetRequestMode(1)) {
    failed = "request mode refused";
  } else if (!request->SetEvidence(record.data(), static_cast<uint32_t>(record.size()))) {
    failed = "evidence record refused";
  } else if (!imagePath.empty() && !request->SetKeyedText(Evidence::kImagePathKey, imagePath.c_str())) {
    failed = "image path refused";
  } else if (!commandLine.empty() && !request->SetKeyedText(Evidence::kCommandLineKey, commandLine.c_str())) {
    failed = "command line refused";
  }
  if (failed != nullptr) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgAnalysis, "evidence analysis: {}", failed);
    return;
  }
  // Filed before the start: the service may deliver its end at once, on
  // another thread, and the end must find the analysis among the running.
  auto [id, done] = m_analyses.File();
  // A negative id means nothing was filed, so no analysis is started.
  if (id < 0) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelWarning, kMsgAnalysis,
                         "evidence analysis: the plug-in stops, not started");
    return;
  }
  // The behaviour gets its id and completion before Start, matching the filing above.
  behaviour->SetFiled(id, std::move(done));
  if (!request->Start(m_analysis.get())) {
    // A failed start completes the filing at once, so it does not stay among the running analyses.
    m_analyses.Complete(id);
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgAnalysis, "evidence analysis: not started");
    return;
  }
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgAnalysis, "evidence analysis {} started", id);
}

}  // namespace Vexo::Decoy
