// Steps of the antivirus rules of process starts and image loads: whether
// the started or loaded file was written by a tracked, known or remote
// writer (and the marks that answer the question next time), the remote
// start's account check against the network-attack tracker, and the library
// a rundll32 start names.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "controller/operations/antivirus_start_rules.h"

#include "controller/events/event_base.h"
#include "controller/operations/act_services.h"
#include "controller/operations/antivirus_road_services.h"
#include "controller/operations/host_analysis_requests.h"
#include "controller/operations/operation_av.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/files/file_owner.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/system/command_line_analysis.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/time_text.h"
#include "managers/derived_config.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// The key treated as the system process; a history writer with this key is recorded through
// SetWriter.
constexpr uint64_t kAvStartSystemProcessKey = 4;
// Tracked-write bit, shared by record flags, file records and path records (cast to 32 bits
// there); once set, WrittenFileRule answers true without further work.
constexpr uint64_t kAvStartTrackedWrite = 0x10;
constexpr uint64_t kAvStartRecentCandidate = 0x20;
constexpr uint64_t kAvStartProfileCandidate = 0x40;
// In the record flags, another operation is polling the history for this file; in the operation
// flags, this operation still waits for that answer.
constexpr uint64_t kAvStartPolling = 0x100;
constexpr uint32_t kAvStartPathWrittenExecutable = 0x4000;
// Flags-word bit: a library load without it waits on the shorter polling timings, and with it the
// load is examined like a process start.
constexpr uint32_t kAvStartFlagsWordNoDll = 0x2;
constexpr uint32_t kAvStartStatusKnownWriter = 4;
// Statuses at or above this count are out of range and read as 0.
constexpr uint32_t kAvStartStatusCount = 15;
// One day, for a candidate file's age.
constexpr uint64_t kAvStartRecentSeconds = 86400;
// Thirty minutes, for a path record's write stamp.
constexpr uint64_t kAvStartRecentPathSeconds = 1800;
constexpr uint32_t kAvStartLineType = 0x666;
// The process-history property of a process started in a remote session.
constexpr uint32_t kAvStartHistoryRemoteFlag = 2;
// Operation flag of a remote start.
constexpr uint64_t kAvStartRemoteStart = 0x1000;
constexpr uint32_t kAvStartDetectionRdpIntrusion = 0x1E7E944;
constexpr uint32_t kAvStartClassificationRemote = 20;
// The process mark of a child whose rundll32 library is distrusted.
constexpr uint8_t kAvStartDistrustedStates[] = {2, 3, 6};

void AvStartTrace(const char* text, uint32_t kind, std::u16string_view path) {
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceTrackedWriter,
                           "antivirus rule: kind {}: {}: {}", kind, text, path);
}

// An all-zero MD5 stands for an unknown hash.
bool AvStartAllZero(const std::array<uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// Text after the last backslash, or the whole path when there is none.
std::u16string_view AvStartFileName(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// Suffix comparison uses the process locale's case-insensitive compare; a suffix longer than the
// text never matches.
bool AvStartEndsWithNoCase(std::u16string_view text, std::u16string_view end) {
  return text.size() >= end.size() && ProcessLocale::CompareNoCase(text.substr(text.size() - end.size()), end) == 0;
}

// Whether the started or loaded file lies on a share (or in a folder this
// machine shares) and belongs to another user than the acting one: asked as
// the acting user, without file-system redirection.
bool AvStartFileIsExposed(const std::u16string& path, Os::HANDLE token, const std::u16string& user) {
  // With no path there is no file to examine.
  if (path.empty()) return false;
  // Copied because user is const and the call takes a writable buffer from data().
  std::u16string userText(user);
  return RunImpersonatedNoRedirect(&IsFileOwnedByOtherUserCall, token, path.c_str(), userText.data()) != 0;
}

}  // namespace

// The own record counts only when it stands for the object; otherwise the object record, which may
// be null.
FileRecord* COperationInfoAV::EffectiveMd5Record() {
  FileRecord* own = GetOwnRecord();
  if (own != nullptr && OwnRecordStandsForObject(*this)) return own;
  return GetObjectRecord();
}

uint8_t COperationInfoAV::EffectiveRecordState() {
  // The own record is used only when the operation prefers it and has one; with no record at all
  // the state reads 0.
  FileRecord* record = PrefersOwnRecord() && GetOwnRecord() != nullptr ? GetOwnRecord() : GetObjectRecord();
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

void COperationInfoAV::MarkKnownTrackedObject() {
  CEventBase* event = GetEvent();
  FileRecord* object = GetObjectRecord();
  // Both the event and the object record are needed, so nothing is marked otherwise.
  if (event == nullptr || object == nullptr) return;
  const std::u16string& target = event->GetTargetPath();
  // The exposure check runs only when the write is not already a known tracked write.
  if (IsKnownTrackedWrite(target) || AvStartFileIsExposed(target, event->GetUserToken(), GetUserName())) {
    TheOperationServices().SetFileRecordFlagBits(object, kAvStartTrackedWrite);
  }
}

bool COperationInfoAV::WrittenFileRule(HostNotification* notification) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = GetEvent();
  if (event == nullptr) return false;
  const uint32_t kind = GetKind();
  if ((GetRecordFlags() & kAvStartTrackedWrite) != 0) return true;
  FileRecord* object = GetObjectRecord();
  // True only when the object record exists and was just made rather than found, which gates the
  // writer line and the history questions below.
  const bool newRecord = object != nullptr && !IsObjectRecordFound();
  FileRecord* md5Record = EffectiveMd5Record();
  const std::array<uint8_t, 16> md5 =
      md5Record != nullptr ? services.FileRecordMd5(md5Record) : std::array<uint8_t, 16>{};

  // Written from another machine.
  bool attributed = false;
  // A remote writer attributes the file; the writer line is written only once and only for a new
  // record.
  if (event->ResolveRemoteWriter(md5, object, false)) {
    if (newRecord && !IsWriterLineWritten()) services.WriteAvOperationLine(*this, kAvStartLineType);
    SetWriterLineWritten();
    attributed = true;
  }

  // Another operation polls the history for this file: its answer counts.
  if ((GetRecordFlags() & kAvStartPolling) != 0) {
    if ((GetOperationFlags() & kAvStartPolling) != 0) {
      const bool dll = kind == kOperationTypeLibraryLoaded && (GetFlagsWord() & kAvStartFlagsWordNoDll) == 0;
      const uint32_t limitMs = dll ? 2000 : 6000;
      const uint32_t stepMs = dll ? 500 : 1000;
      uint32_t elapsed = 0;
      // do-while, so at least one sleep happens once the operation is marked as polling.
      do {
        Os::Sleep(stepMs);
        elapsed += stepMs;
      } while ((GetOperationFlags() & kAvStartPolling) != 0 && elapsed < limitMs && !services.QueuesStopped());
    }
    return (GetRecordFlags() & kAvStartTrackedWrite) != 0;
  }

  // Only process starts and loads carrying the flags-word bit are examined further.
  const bool examined = kind == kOperationTypeCreateProcess ||
                        (kind == kOperationTypeLibraryLoaded && (GetFlagsWord() & kAvStartFlagsWordNoDll) != 0);
  if (!newRecord || !examined) return false;

  const uint8_t state = EffectiveRecordState();
  std::u16string writerPath;
  uint64_t writerKey = 0;
  // A failed history query leaves neither a partial path nor a key behind.
  if (!QueryPathHistory(writerPath, writerKey)) {
    writerPath.clear();
    writerKey = 0;
  }
  if (writerKey == kAvStartSystemProcessKey) SetWriter(GetWriterText(), kAvStartSystemProcessKey);

  // A fresh file of no known state that the record calls a candidate.
  bool recent = false;
  // Example: a candidate file of state 0 and no history writer, stamped two hours ago (7200 s <
  // 86400), with a status other than 4. It counts as attributed and recent.
  if (writerPath.empty() && state == 0 && (GetRecordFlags() & kAvStartRecentCandidate) != 0) {
    FileRecord* effective = PrefersOwnRecord() && GetOwnRecord() != nullptr ? GetOwnRecord() : object;
    uint32_t status = services.FileRecordStatus(effective);
    if (status >= kAvStartStatusCount) status = 0;
    if (SecondsSinceFileTime(GetObjectFileTime()) < kAvStartRecentSeconds && status != kAvStartStatusKnownWriter) {
      attributed = true;
      recent = true;
    }
  }

  // A writer the configuration or the record store knows.
  if (!writerPath.empty() && !attributed &&
      ProcessLocale::CompareNoCase(AvStartFileName(event->GetTargetPath()), u"explorer.exe") != 0) {
    const std::array<uint8_t, 16> objectMd5 = services.FileRecordMd5(object);
    // A configured writer sets status 4 on the record (and makes sure a hash state exists) and the
    // rule answers false: such writes are not tracked.
    if (IsConfiguredProcessName(writerPath)) {
      if (services.HashStatesAvailable()) services.EnsureHashState(objectMd5.data());
      services.SetFileRecordStatus(object, kAvStartStatusKnownWriter);
      AvStartTrace("written by a configured process", kind, writerPath);
      return false;
    }
    // The same status 4 reached through the hash state answers false as well.
    if (services.HashStatesAvailable() && services.GetHashStateWord(objectMd5.data()) == kAvStartStatusKnownWriter) {
      services.SetFileRecordStatus(object, kAvStartStatusKnownWriter);
      return false;
    }
  }

  // An attributed file goes on only when it is recent; a remote-only attribution skips the block
  // and goes straight to marking. An unattributed file goes on for state 0, or for state 2 when
  // the record is a profile candidate and the notification's analysis profile applies.
  const bool goOn = attributed ? recent
                               : state == 0 || (state == 2 && (GetRecordFlags() & kAvStartProfileCandidate) != 0 &&
                                                UseNotificationAnalysisProfile(notification, true));
  if (!goOn && !attributed) return false;
  if (goOn) {
    FileRecord* effectiveMd5 = EffectiveMd5Record();
    // With no usable MD5 on record, the notification's Md5 value is taken. It must be exactly 16
    // bytes, not all zero, and stored successfully.
    if (notification != nullptr && (effectiveMd5 == nullptr || AvStartAllZero(services.FileRecordMd5(effectiveMd5)))) {
      std::array<uint8_t, 16> carried{};
      uint32_t size = static_cast<uint32_t>(carried.size());
      if (OperationSucceeded(notification->ReadFixedValue(u"Md5", carried.data(), &size)) && size == carried.size() &&
          !AvStartAllZero(carried) && StoreFileMd5(carried.data())) {
        m_md5Present = 1;
      }
    }
    if (!attributed) {
      uint64_t trackedWriter = 0;
      // The tracked-process check is the last chance; failing it ends the rule with false.
      attributed = IsWrittenByTrackedProcess(writerKey, trackedWriter, writerPath);
      if (!attributed) return false;
    }
  }

  // The written file: its record and its path record remember the tracked
  // write and when it was seen.
  const uint64_t now = Os::SystemFileTime();
  // From here the file counts as written by a tracked, known or remote writer.
  services.SetFileRecordFlagBits(object, kAvStartTrackedWrite);
  // The first time seen is kept; later passes do not move it.
  if (services.FileRecordFileTime(object) == 0) services.SetFileRecordFileTime(object, now);
  PathRecord* path = nullptr;
  uint8_t found = 0;
  if (services.FindOrCreatePathRecordByText(event->GetTargetPath(), &path, &found) >= 0 && path != nullptr) {
    // The new-file flag and the write stamp are set only on a path record created now, so a found
    // record keeps its original values.
    if (found == 0) services.SetPathRecordNewFile(path, event->IsNewFile() ? 1 : 0);
    services.SetPathRecordFlagBits(path, kAvStartPathWrittenExecutable, 0);
    services.SetPathRecordFlagBits(path, static_cast<uint32_t>(kAvStartTrackedWrite), 0);
    if (found == 0) services.SetPathRecordWriteTime(path, now);
    // Released as modified so the new flag bits persist.
    services.ReleasePathRecord(path, kRecordModified);
  }
  AvStartTrace("written by a tracked, known or remote writer", kind, event->GetTargetPath());
  return true;
}

bool IsRecentlyWrittenPath(std::u16string_view path) {
  OperationServices& services = TheOperationServices();
  PathRecord* record = nullptr;
  uint8_t found = 0;
  // A failed lookup or an empty path counts as not recent.
  if (path.empty() || services.FindOrCreatePathRecordByText(path, &record, &found) < 0 || record == nullptr)
    return false;
  // A record created by this very call (found 0) is never recent. Example: a found record stamped
  // 600 s ago is recent because 600 < 1800.
  const bool recent =
      found != 0 && (SecondsSinceFileTime(services.PathRecordWriteTime(record)) < kAvStartRecentPathSeconds ||
                     (services.PathRecordFlags(record) & kAvStartTrackedWrite) != 0);
  // Released unchanged even when the lookup has just created the record.
  services.ReleasePathRecord(record, kRecordUnchanged);
  return recent;
}

void COperationInfoAV::RemoteStartRule() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return;
  AntivirusRoadServices& road = TheAntivirusRoadServices();
  const uint64_t child = event->GetTargetProcessKey();
  RoadHistoryProcess facts;
  // A child the history knows is judged by its remote flag; otherwise the acting user's token
  // decides.
  const bool remote = child != 0 && road.HistoryProcess(child, facts)
                          ? road.HistoryProcessHasFlag(child, kAvStartHistoryRemoteFlag)
                          : IsRemoteSessionToken(event->GetUserToken());
  if (!remote) return;
  // The remote-start flag is set even when no tracker is available.
  SetOperationFlags(kAvStartRemoteStart);
  NetworkAttackTrackerPort* tracker = TheActServices().NetworkAttackTracker();
  if (tracker == nullptr) return;
  // The tracker counts and blocks accounts by their user name (the part
  // after the domain), as the logon acts give it.
  const std::u16string account = ProcessLocale::ToUpper(AvStartFileName(GetUserName()));
  // No account name means nothing to count or block.
  if (account.empty()) return;
  tracker->RecordConnectionAttempt(HashPathKey(account), account);
  // Detection needs both a blocked account and a raised response; otherwise only the attempt is
  // counted.
  if (!tracker->IsBlockedAccount(account) || !tracker->IsResponseRaised()) return;
  tracker->UpdateBlocks(1, true);
  SetDetection(kAvStartDetectionRdpIntrusion, kAvStartClassificationRemote);
  // Tracker mode 2 logs action 32, any other mode 9.
  SetLogAction(tracker->Mode() == 2 ? 32 : 9);
  SetLogState(EffectiveRecordState());
  AvStartTrace("a blocked account started a process remotely", GetKind(), account);
}

bool COperationInfoAV::IsRundll32Start() {
  const std::u16string& canonical = GetCanonicalPath();
  // The second character must be '|', with the folder part starting after it. Example:
  // "c|SYSTEM|\\rundll32.exe" passes both the folder prefix and the suffix test.
  if (canonical.size() <= 2 || canonical[1] != u'|') return false;
  const std::u16string_view folder = std::u16string_view(canonical).substr(2);
  const bool systemFolder =
      (folder.size() >= 7 && ProcessLocale::CompareNoCase(folder.substr(0, 7), u"SYSTEM|") == 0) ||
      (folder.size() >= 8 && ProcessLocale::CompareNoCase(folder.substr(0, 8), u"WINDOWS|") == 0);
  return systemFolder && AvStartEndsWithNoCase(canonical, u"|\\rundll32.exe");
}

void COperationInfoAV::RundllTargetRule() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return;
  const TextList arguments = SplitCommandLine(event->GetCommandLine());
  // The first argument (the program) is skipped; the first later argument not starting with '/'
  // names the library. Example: "rundll32.exe /s a.dll,Entry" yields "a.dll".
  const auto named = std::find_if(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                                  [](const std::u16string& argument) { return !argument.starts_with(u'/'); });
  if (named == arguments.end()) return;
  const std::u16string library = named->substr(0, named->find(u','));
  if (library.empty()) return;
  // The started process's token is preferred so environment variables expand as that user sees
  // them.
  Os::HANDLE token = event->GetTargetUserToken() != nullptr ? event->GetTargetUserToken() : event->GetUserToken();
  std::u16string expanded;
  // A failed or empty expansion falls back to the raw text.
  if (!ExpandPathForUser(token, library, expanded) || expanded.empty()) expanded = library;
  std::vector<std::u16string> candidates{expanded};
  constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
  // A long-path form is also tried without its prefix, since records may be keyed either way.
  if (expanded.starts_with(kLongPrefix)) candidates.push_back(expanded.substr(kLongPrefix.size()));
  OperationServices& services = TheOperationServices();
  for (const std::u16string& path : candidates) {
    FileRecord* record = nullptr;
    uint8_t found = 0;
    // A record handed back despite a failure is still released.
    if (!OperationSucceeded(ResolveFileRecord(path, &record, &found, 0)) || record == nullptr) {
      if (record != nullptr) services.ReleaseFileRecord(record, kRecordUnchanged);
      continue;
    }
    const uint8_t state = services.FileRecordState(record);
    // Released as modified if resolving it changed the record.
    services.ReleaseFileRecord(record, services.IsFileRecordModified(record) ? kRecordModified : kRecordUnchanged);
    // The first candidate whose state is 2, 3 or 6 marks the child process and ends the search.
    if (std::find(std::begin(kAvStartDistrustedStates), std::end(kAvStartDistrustedStates), state) !=
        std::end(kAvStartDistrustedStates)) {
      SetProcessMark(event->GetTargetProcessKey());
      AvStartTrace("rundll32 names a distrusted library", GetKind(), path);
      return;
    }
  }
}

}  // namespace Vexo::Controller
