/*
 * Handles antivirus operations in two steps. Init builds the event from a host notification,
 * applies the per-user exclusion rules, reads the sample flags and runs the drop test. It then
 * runs the first rule that the sorted rule table lists for the kind. Act later runs the kind's
 * second rule and submits unknown files when that rule succeeds. First rules resolve the process
 * and object file records from the engine's answer in the notification, and ask the host again
 * when that answer is incomplete. Second rules make sure MD5s exist and apply per-kind marks. The
 * m_md5Present and m_writtenFileRuleDone fields carry state from the first rule into the second.
 */
#include "controller/operations/operation_av.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <string_view>

#include "controller/events/event_registries.h"
#include "controller/events/notification_reads.h"
#include "controller/operations/act_services.h"
#include "controller/operations/command_line_target.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_file_list.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/operations/unknown_file_submission.h"
#include "controller/util/config/classification_codes.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/channels/locked_id_text_map.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_result.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// Message ids for the operation trace.
enum AvOpAvOperationTrace : uint32_t {
  kAvTraceDropped = 260,
  kAvTraceRule = 261,
};

// kAvOpWrongSize is returned when MWClass arrives with a size other than four bytes.
// kAvOpNoInterface is checked against a one-time verdict request's status, and that status is
// returned as it is.
constexpr uint32_t kAvOpWrongSize = 0x80000101;
constexpr uint32_t kAvOpNoInterface = 0x8000010B;
// This process key is excused from image hashing. An image record rule that has no process record
// still succeeds for it.
constexpr uint64_t kAvOpSystemProcessKey = 4;
// The tracked-write and installer-created marks are copied from a path record to the object file
// record. They are also copied from the hash-state store to file records.
constexpr uint32_t kAvOpRecordFlagTrackedWrite = 0x10;
constexpr uint32_t kAvOpRecordFlagInstallerCreated = 0x400000;
constexpr uint32_t kAvOpPathFlagWrittenExecutable = 0x4000;
// PeWrittenRule sets this reason when a written executable's canonical path ends in that name
// under a system folder token.
constexpr uint32_t kAvOpSethcReason = 0x16D9352;
// ApplyWrittenPathFlags ensures a hash state exists for a file record whose status equals this
// value.
constexpr uint32_t kAvOpStatusCachedRecord = 4;
// Flags word bit of an image that is no library.
constexpr uint32_t kAvOpFlagsWordNoDll = 0x2;

using AV = COperationInfoAV;

// The antivirus rule map, by kind (sorted; read without a lock, never
// changed).
constexpr AvRuleRow kAvOpAvRules[] = {
    {0, &AV::ProcessStartRule, &AV::ImageRecordRule},
    {1, &AV::PeWrittenFirstRule, &AV::PeWrittenRule},
    {2, &AV::PeWrittenFirstRule, &AV::PeWrittenRule},
    {3, &AV::ImageLoadRule, &AV::ImageRecordRule},
    {4, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {5, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {6, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {7, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {15, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {17, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {18, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {22, &AV::ResolveRecordsRule, &AV::ImageRecordRule},
    {27, &AV::ScriptSampleRule, nullptr},
    {28, &AV::ScriptSampleRule, nullptr},
    {29, &AV::ScriptSampleRule, nullptr},
    {34, &AV::ScriptSampleRule, nullptr},
    {54, nullptr, &AV::ImageRecordRule},
    {61, &AV::OpenProcessRule, &AV::OpenProcessFileRule},
    {64, &AV::OwnRecordRule, &AV::OnAccessOpenRule},
    {206, &AV::OwnRecordRule, &AV::ImageRecordRule},
};

// Atomic, so InstallAntivirusListHooks can swap the hooks while operations read them. Each use
// loads the pointer once and checks it for null.
std::atomic<AntivirusListHooks*> g_listHooks{nullptr};

// An empty span also counts as all zero, so callers treat it as an absent hash or key.
bool AvOpAllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// Writes each 32-bit word of the uid as four bytes, lowest byte first, so the key can be compared
// with 16-byte record keys. For example, the word 0x11223344 becomes the bytes 44 33 22 11.
std::array<uint8_t, 16> AvOpUidKey(const FileUid& uid) {
  std::array<uint8_t, 16> key{};
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  return key;
}

// A case-insensitive suffix test under the process locale. When the suffix is longer than the
// text, the test returns false before substr can be given an out-of-range offset.
bool AvOpEndsWithNoCaseText(std::u16string_view text, std::u16string_view end) {
  return text.size() >= end.size() && ProcessLocale::CompareNoCase(text.substr(text.size() - end.size()), end) == 0;
}

// A case-insensitive prefix test. A prefix longer than the text never matches.
bool AvOpStartsWithNoCaseText(std::u16string_view text, std::u16string_view start) {
  return text.size() >= start.size() && ProcessLocale::CompareNoCase(text.substr(0, start.size()), start) == 0;
}

// A canonical path whose folder token is one of the system folders.
bool AvOpStartsWithSystemMacroText(std::u16string_view canonical) {
  // Requires one character and then '|', and tests only the text after those two characters. For
  // example, "3|WINDOWS|\WinSxS" passes.
  return canonical.size() > 2 && canonical[1] == u'|' &&
         (AvOpStartsWithNoCaseText(canonical.substr(2), u"SYSTEM|") ||
          AvOpStartsWithNoCaseText(canonical.substr(2), u"WINDOWS|"));
}

// Returns the text after the last backslash, or the whole path when there is no backslash. A
// trailing backslash gives an empty name.
std::u16string_view AvOpFileNameOf(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// Compares the name case-insensitively with each entry. An empty list never matches.
bool AvOpNameIsOneOf(std::u16string_view name, std::initializer_list<std::u16string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::u16string_view entry) { return ProcessLocale::CompareNoCase(name, entry) == 0; });
}

}  // namespace

// Returns the hooks that were installed before, so the caller can restore or release them. Passing
// null turns the hooks off.
AntivirusListHooks* InstallAntivirusListHooks(AntivirusListHooks* hooks) { return g_listHooks.exchange(hooks); }

// The binary search only works if kAvOpAvRules stays sorted by kind. A kind with no row gives
// null, which Init treats as having no rule and HasAct and Act treat as having no act.
const AvRuleRow* FindAvRule(int32_t kind) {
  const AvRuleRow* at = std::lower_bound(std::begin(kAvOpAvRules), std::end(kAvOpAvRules), kind,
                                         [](const AvRuleRow& row, int32_t key) { return row.kind < key; });
  return at != std::end(kAvOpAvRules) && at->kind == kind ? at : nullptr;
}

// A missing MWType leaves the type at 0. If MWClass fails to read, its failure status is returned;
// if its size is wrong, kAvOpWrongSize is returned. In both cases verdictClass is left untouched.
uint32_t ReadMalwareClass(HostNotification* notification, uint8_t& verdictClass) {
  if (notification == nullptr) return VEXO_E_INVALIDARG;
  uint32_t type = 0;
  ReadFixedExact(notification, u"MWType", type);
  uint32_t malwareClass = 0;
  uint32_t size = sizeof malwareClass;
  const uint32_t status = notification->ReadFixedValue(u"MWClass", &malwareClass, &size);
  // A status that is negative when read as signed means failure.
  if (static_cast<int32_t>(status) < 0) return status;
  if (size != sizeof malwareClass) return kAvOpWrongSize;
  verdictClass = MapClassificationSource(type, malwareClass);
  return status;
}

// --- Init, Act ---

uint32_t COperationInfoAV::Init(HostNotification* notification, uint32_t code) {
  // The event is built before anything else because every later step reads it. A code that
  // produces no event returns kOperationNoEvent at once.
  AdoptEvent(CreateEventForCode(notification, code));
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  OperationServices& services = TheOperationServices();
  // The per-user path rules of the hash knowledge cache exclude as they do
  // for every operation.
  if (!event->IsExcluded() && services.HashKnowledgeCacheExists()) {
    const std::u16string user = GetUserName();
    const std::u16string& target = event->GetTargetPath();
    const std::u16string& image = event->GetImagePath();
    // Rules are checked only for users that have some. Paths are upper-cased before matching, and
    // an empty target or image path is never matched.
    if (services.HasUserPathRules(user) &&
        ((!target.empty() && services.MatchUserPathRule(user, ProcessLocale::ToUpper(target))) ||
         (!image.empty() && services.MatchUserPathRule(user, ProcessLocale::ToUpper(image))))) {
      event->SetExcluded(true);
    }
  }
  // An excluded event is discarded, traced and answered with kOperationNotHandled before any
  // notification flag is read.
  if (event->IsExcluded()) SetDiscarded();
  const int32_t kind = static_cast<int32_t>(GetKind());
  if (IsDiscarded()) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kAvTraceDropped,
                             "antivirus operation dropped: kind {} target {}", kind, event->GetTargetPath());
    return kOperationNotHandled;
  }
  // Sample flags go into the flags word before DropTest, which reads that word.
  ReadSampleFlags(notification);
  ExamineImage(*this);
  if (kind == kOperationTypeCreateProcess) {
    uint64_t childId = 0;
    // A child that has no process key yet is found in the history by its image path, and the id
    // found there becomes the operation's record id.
    if (event->GetTargetProcessKey() == 0 && services.ProcessHistoryAvailable() &&
        services.HistoryProcessIdByPath(event->GetTargetPath(), childId)) {
      SetOperationRecordId(*this, childId);
    }
    // The child is being created: its uid is refreshed (a reused id gets the
    // new process's uid), never rebuilt from the history as a process whose
    // creation was missed.
    services.ResolveProcessUid(true, this, event->GetTargetProcessKey());
  }
  // The hooks see the operation after exclusion but before the drop test, so an operation that is
  // dropped here has still been matched.
  if (AntivirusListHooks* hooks = g_listHooks.load(); hooks != nullptr) hooks->MatchPostOperation(this);
  if (DropTest(notification)) return kOperationNotHandled;
  SetEventTime(0);
  // A listed kind whose first rule is null returns 0. A listed kind with a first rule returns that
  // rule's status.
  if (const AvRuleRow* row = FindAvRule(kind); row != nullptr) {
    return row->first != nullptr ? (this->*(row->first))(notification) : 0;
  }
  // For a kind that is not in the table, the last kind returns kOperationNotHandled when the
  // notification marks an interception event. Every other case returns kOperationNoEvent.
  if (kind == static_cast<int32_t>(kOperationLast)) {
    uint32_t interception = 0;
    ReadFixedExact(notification, u"InterceptionEvent", interception);
    if (interception != 0) return kOperationNotHandled;
  }
  return kOperationNoEvent;
}

// A bit is set only when its value reads with the exact size and equals 1. byte is set back to 0
// before each later read, so a failed read cannot reuse the previous value.
void COperationInfoAV::ReadSampleFlags(HostNotification* notification) {
  if (notification == nullptr) return;
  uint8_t byte = 0;
  uint32_t number = 0;
  if (ReadFixedExact(notification, u"ISSERIALIZER", byte) && byte == 1) SetFlagsWordBits(kFlagsWordSampleSerializer);
  if (ReadFixedExact(notification, u"SAMPLE_NOTIFICATION_PEISRESOURCESDLL", number) && number == 1) {
    SetFlagsWordBits(kFlagsWordSampleResourcesDll);
  }
  byte = 0;
  if (ReadFixedExact(notification, u"SAMPLE_NOTIFICATION_PEISNETNATIVE", byte) && byte == 1) {
    SetFlagsWordBits(kFlagsWordSampleNetNative);
  }
  byte = 0;
  if (ReadFixedExact(notification, u"DetEvenDiscard", byte) && byte == 1)
    SetFlagsWordBits(kFlagsWordDetectEvenDiscarded);
  // The sample type defaults to 2, so only a value that is present and differs from 2 sets the
  // bit. Such a sample with no image path gets a fixed path, and its canonical paths are cleared.
  uint32_t sampleType = 2;
  ReadFixedExact(notification, u"InterceptionSampleType", sampleType);
  if (sampleType != 2) {
    SetFlagsWordBits(kFlagsWordSampleType);
    if (GetEvent()->GetImagePath().empty()) {
      GetEvent()->SetPath(u"EXCHANGE_TRANSPORT");
      ClearCanonicalPaths();
    }
  }
}

// Returns true to drop the operation. When the flags word asks for the record state, the object
// record is resolved first, and states 2, 3 and 6 keep the operation. Otherwise an operation that
// skips object hashing is dropped.
bool COperationInfoAV::DropTest(HostNotification* notification) {
  if ((GetFlagsWord() & kFlagsWordCheckRecordState) != 0) {
    ResolveAvObjectRecord(notification);
    FileRecord* record = PrefersOwnRecord() && GetOwnRecord() != nullptr ? GetOwnRecord() : GetObjectRecord();
    // Uses the own record when it is preferred and present, and the object record otherwise. With
    // no record the state is 0, which does not keep the operation.
    const uint8_t state = record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
    if (state == 2 || state == 3 || state == 6) return false;
  }
  if (!SkipsObjectHashing(*this)) return false;
  // A dropped operation whose object record has no MD5 yet does not write that record back.
  if (FileRecord* object = GetObjectRecord();
      object != nullptr && AvOpAllZero(TheOperationServices().FileRecordMd5(object))) {
    ClearObjectWriteBack();
  }
  return true;
}

// Only kinds that have a first rule report an act.
bool COperationInfoAV::HasAct() {
  const AvRuleRow* row = FindAvRule(static_cast<int32_t>(GetKind()));
  return row != nullptr && row->first != nullptr;
}

uint32_t COperationInfoAV::Act() {
  // Counted as every act is; the base act (and its record classification)
  // is not run for this class.
  CountAct();
  // A kind without a second rule returns 0 after being counted. Hash presence is recomputed just
  // before the rule, because steps since Init may have changed the records.
  const AvRuleRow* row = FindAvRule(static_cast<int32_t>(GetKind()));
  if (row == nullptr || row->second == nullptr) return 0;
  RecomputeHashPresence();
  const uint32_t status = (this->*(row->second))();
  // Unknown files are submitted only when the second rule succeeds.
  if (OperationSucceeded(status)) SubmitUnknownFiles(*this);
  return status;
}

// MD5 presence uses the own record only when it stands for the object. SHA-256 presence uses the
// own record whenever it is preferred. Both fall back to the object record, and a missing record
// counts as absent.
void COperationInfoAV::RecomputeHashPresence() {
  OperationServices& services = TheOperationServices();
  const bool ownForMd5 = GetOwnRecord() != nullptr && OwnRecordStandsForObject(*this);
  FileRecord* md5Record = ownForMd5 ? GetOwnRecord() : GetObjectRecord();
  m_md5Present = md5Record != nullptr && !AvOpAllZero(services.FileRecordMd5(md5Record)) ? 1 : 0;
  FileRecord* shaRecord = PrefersOwnRecord() && GetOwnRecord() != nullptr ? GetOwnRecord() : GetObjectRecord();
  m_sha256Present = shaRecord != nullptr && !AvOpAllZero(services.FileRecordSha256(shaRecord)) ? 1 : 0;
}

// Lets the installed hooks find queued operations by this operation's MD5. Callers use it right
// after an MD5 has become known.
void COperationInfoAV::HandOnMd5() {
  if (AntivirusListHooks* hooks = g_listHooks.load(); hooks != nullptr) hooks->FindQueuedByMd5(this);
}

// --- Record steps ---

uint32_t COperationInfoAV::TakeAvAnswer(HostNotification* notification, FileRecord* record) {
  // Only the listed kinds, or an operation that prefers its own record, take the engine's answer.
  const uint32_t kind = GetKind();
  const bool takenKind = kind == kOperationTypeCreateProcess || kind == kOperationTypePeCreated ||
                         kind == kOperationTypePeModified || kind == kOperationTypeLibraryLoaded ||
                         kind == kOperationTypePeDeleted || kind == kOperationTypeOpenProcess ||
                         kind == kOperationTypeMitreAmsi;
  if (!takenKind && !PrefersOwnRecord()) return kOperationNoEvent;
  if (record == nullptr) return kOperationNoEvent;
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  // A failed read returns kOperationActAgain, so callers fall back to asking the host for an
  // analysis.
  if (!OperationSucceeded(ReadFileKnowledgeFromNotification(notification, answer))) return kOperationActAgain;
  // The extra codes, the merge, the status decision and the file time as
  // for a host answer; then the hashes the engine computed.
  FillRecordFromAnalysis(answer, record, 0, GetEvent()->GetTargetPath());
  // An all-zero hash counts as not computed and is passed as null.
  StoreRecordHashes(record, AvOpAllZero(answer.md5) ? nullptr : answer.md5.data(),
                    AvOpAllZero(answer.blake2s) ? nullptr : answer.blake2s.data(),
                    AvOpAllZero(answer.sha256) ? nullptr : answer.sha256.data());
  return 0;
}

// Finds the target's file record. When found is zero and the answer is incomplete, the decision
// bit is set and the lookup status is returned. A loaded library with monitoring on instead
// returns kOperationActAgain so the host is asked. When found is zero and the answer is complete,
// the answer is taken, and on success the hooks hear of the MD5. When found is nonzero, a complete
// answer is taken, its status is ignored and the lookup status is returned.
uint32_t COperationInfoAV::LoadAvAnalysisAnswer(HostNotification* notification) {
  FileRecord* record = nullptr;
  uint8_t found = 0;
  const uint32_t status = FindFileRecordForPath(GetEvent()->GetTargetPath(), &record, &found, 0);
  if (record != nullptr) SetObjectRecord(record, found != 0);
  if (!OperationSucceeded(status) || record == nullptr) return status;
  uint8_t incomplete = 0;
  ReadFixedExact(notification, u"ANALYSIS_RESULT_INCOMPLETE", incomplete);
  if (found == 0) {
    if (incomplete != 0) {
      SetDecisionWordBits(kDecisionIncompleteAnswer);
      return GetKind() == kOperationTypeLibraryLoaded && GetMonitoringSwitch() != 0 ? kOperationActAgain : status;
    }
    const uint32_t taken = TakeAvAnswer(notification, record);
    if (OperationSucceeded(taken)) {
      RecomputeHashPresence();
      HandOnMd5();
    }
    return taken;
  }
  if (incomplete == 0) TakeAvAnswer(notification, record);
  return status;
}

// Asks the host for an analysis of the target. The record is filled only when the file's uid still
// packs to the record's key, so an answer about a different file is not merged. If computing the
// uid fails, the fill is skipped but the host status is still returned.
uint32_t COperationInfoAV::RefreshAvRecordFromHost(FileRecord* record) {
  if (record == nullptr) return kOperationNoEvent;
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  const std::u16string& target = GetEvent()->GetTargetPath();
  const uint32_t status = RequestHostAnalysis(target, 4, 4, answer, nullptr);
  if (!OperationSucceeded(status)) return status;
  FileUid uid{};
  if (ComputeFileUid(GetEvent()->GetUserToken(), target, uid) == 0 &&
      AvOpUidKey(uid) == TheOperationServices().FileRecordKey(record)) {
    FillRecordFromAnalysis(answer, record, status, target);
  }
  return status;
}

uint32_t COperationInfoAV::ResolveAvObjectRecord(HostNotification* notification) {
  // On kOperationActAgain the record is refreshed from the host, and a failure there stops
  // resolution. Otherwise, a found record that is due for recheck is refreshed for process starts
  // and special opens, and gets a status item for loaded libraries. In both cases it is then
  // marked not found, so ImageRecordRule does not refresh it again.
  uint32_t status = LoadAvAnalysisAnswer(notification);
  if (status == kOperationActAgain) {
    const uint32_t refreshed = RefreshAvRecordFromHost(GetObjectRecord());
    if (!OperationSucceeded(refreshed)) {
      ClearObjectWriteBack();
      return refreshed;
    }
    ClearDecisionWordBits(kDecisionIncompleteAnswer);
    status = refreshed;
    if (!IsObjectRecordFound()) {
      RecomputeHashPresence();
      HandOnMd5();
    }
  } else if (OperationSucceeded(status) && IsObjectRecordFound() && IsRecheckDue(GetObjectRecord())) {
    const uint32_t kind = GetKind();
    if (kind == kOperationTypeCreateProcess || kind == kOperationTypeExeOpenedSpecialProcess) {
      // The flags are read before the refresh, and their bits under the mask are set again
      // afterwards.
      const uint64_t kept = GetRecordFlags();
      const uint32_t refreshed = RefreshAvRecordFromHost(GetObjectRecord());
      if (!OperationSucceeded(refreshed)) {
        ClearObjectWriteBack();
        return refreshed;
      }
      constexpr uint64_t kKeptMask = 0xFFFFFF37F5E7FD94ull;
      if ((kept & kKeptMask) != 0) TheOperationServices().SetFileRecordFlagBits(GetObjectRecord(), kept & kKeptMask);
    } else if (kind == kOperationTypeLibraryLoaded) {
      TheOperationServices().AddStatusItem(GetObjectRecord(), GetEvent()->GetTargetPath());
    }
    SetObjectRecordFound(false);
  }
  // Any failure stops write-back of the object record. On success, hash presence is recomputed for
  // the second rule.
  if (!OperationSucceeded(status)) {
    ClearObjectWriteBack();
    return status;
  }
  RecomputeHashPresence();
  return status;
}

// --- First rules ---

uint32_t COperationInfoAV::ResolveRecordsRule(HostNotification* notification) {
  // A failure on the process record only stops that record's write-back. The object record's
  // status decides the result.
  if (!OperationSucceeded(ResolveProcessRecord())) ClearProcessWriteBack();
  return ResolveAvObjectRecord(notification);
}

uint32_t COperationInfoAV::ProcessStartRule(HostNotification* notification) {
  // Every step below runs only when record resolution succeeds.
  const uint32_t status = ResolveRecordsRule(notification);
  if (!OperationSucceeded(status)) return status;
  RegisterServicingChildren(*this);
  RemoteStartRule();
  // One-time results for script hosts, rundll32 and the servicing worker.
  const std::u16string& canonical = GetCanonicalPath();
  const bool scriptHost = !LookupScriptHostByMd5(TheOperationServices().FileRecordMd5(GetObjectRecord())).empty() ||
                          TheOperationServices().IsBlockUnknownScriptHost(canonical);
  WrittenFileRule(notification);
  const bool rundll = IsRundll32Start();
  if (rundll) RundllTargetRule();
  const bool servicingWorker = AvOpStartsWithNoCaseText(canonical, u"3|WINDOWS|\\WinSxS") &&
                               AvOpEndsWithNoCaseText(canonical, u"\\TiWorker.exe");
  // The one-time result is written into the notification as a one-byte boolean. Without a
  // notification nothing is written.
  if ((scriptHost || rundll || servicingWorker) && notification != nullptr) {
    const uint8_t one = 1;
    const HostValueField value{kHostValueBool, 1, const_cast<uint8_t*>(&one)};
    notification->SetValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT", &value);
  }
  MarkKnownTrackedObject();
  // The detect-even-discarded flags word bit is set on the object file record as it is.
  if ((GetFlagsWord() & kFlagsWordDetectEvenDiscarded) != 0 && GetObjectRecord() != nullptr) {
    TheOperationServices().SetFileRecordFlagBits(GetObjectRecord(), kFlagsWordDetectEvenDiscarded);
  }
  // The file, script or code the child's command line names.
  TakeCommandLineTarget(*this);
  return status;
}

uint32_t COperationInfoAV::PeWrittenFirstRule(HostNotification* notification) {
  // Only the written-file analysis results (their origin, the sample
  // format, is 47) resolve records here.
  if (GetEvent()->GetSampleNotificationFormat() != kWrittenFileOrigin) return kOperationNoEvent;
  const uint32_t status = ResolveRecordsRule(notification);
  if (!OperationSucceeded(status)) return status;
  // Path flags are applied only when filling the PE-written details succeeds.
  if (OperationSucceeded(FillPeWritten(*this))) ApplyWrittenPathFlags();
  return status;
}

// Marks the path record as holding a written executable, then reads its flags. Tracked-write is
// copied to the object file record, and also to its MD5's hash state when hash states exist. A
// record with the cached status gets a hash state ensured for its MD5. Installer-created is copied
// to the object file record.
void COperationInfoAV::ApplyWrittenPathFlags() {
  OperationServices& services = TheOperationServices();
  PathRecord* path = GetPathRecord();
  if (path == nullptr) return;
  services.SetPathRecordFlagBits(path, kAvOpPathFlagWrittenExecutable, 0);
  const uint64_t flags = services.PathRecordFlags(path);
  FileRecord* object = GetObjectRecord();
  if ((flags & kAvOpRecordFlagTrackedWrite) != 0 && object != nullptr) {
    services.SetFileRecordFlagBits(object, kAvOpRecordFlagTrackedWrite);
    const std::array<uint8_t, 16> md5 = services.FileRecordMd5(object);
    if (services.HashStatesAvailable() && !AvOpAllZero(md5))
      services.SetHashStateFlags(md5.data(), kAvOpRecordFlagTrackedWrite, 0);
  }
  if (object != nullptr && services.FileRecordStatus(object) == kAvOpStatusCachedRecord &&
      services.HashStatesAvailable()) {
    const std::array<uint8_t, 16> md5 = services.FileRecordMd5(object);
    if (!AvOpAllZero(md5)) services.EnsureHashState(md5.data());
  }
  if ((flags & kAvOpRecordFlagInstallerCreated) != 0 && object != nullptr) {
    services.SetFileRecordFlagBits(object, kAvOpRecordFlagInstallerCreated);
  }
}

uint32_t COperationInfoAV::ImageLoadRule(HostNotification* notification) {
  const uint32_t status = ResolveRecordsRule(notification);
  if (!OperationSucceeded(status)) return status;
  // For an image not flagged as no-library, WrittenFileRule runs here. m_writtenFileRuleDone then
  // keeps ImageRecordRule from refreshing the object record from the host.
  if ((GetFlagsWord() & kAvOpFlagsWordNoDll) == 0) {
    WrittenFileRule(notification);
    m_writtenFileRuleDone = 1;
  }
  MarkKnownTrackedObject();
  return status;
}

// Script samples: the script file's record learns what the host knows of
// it; the engine's answer goes into an own record of the operation.
uint32_t COperationInfoAV::ScriptSampleRule(HostNotification* notification) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = GetEvent();
  const std::u16string& target = event->GetTargetPath();
  FileRecord* object = nullptr;
  uint8_t found = 0;
  const uint32_t lookup = FindFileRecordForPath(target, &object, &found, 0);
  if (object != nullptr) SetObjectRecord(object, found != 0);
  // Only a record whose found flag is zero is filled from the host's analysis. Its MD5 is computed
  // from the file first unless the system process is acting.
  if (OperationSucceeded(lookup) && object != nullptr && found == 0) {
    FileKnowledgeRecord answer;
    InitFileKnowledgeRecord(answer);
    const uint32_t analysed = RequestHostAnalysis(target, 4, 4, answer, nullptr);
    if (OperationSucceeded(analysed)) {
      if (event->GetProcessKey() != kAvOpSystemProcessKey && !target.empty()) {
        std::array<uint8_t, 16> md5{};
        // A false return from ComputeFileHashes is taken as success. An all-zero MD5 is never
        // stored.
        if (!services.ComputeFileHashes(target, md5.data(), nullptr, nullptr, event->GetUserToken(), false) &&
            !AvOpAllZero(md5)) {
          services.SetFileRecordMd5(object, md5.data());
        }
      }
      FillRecordFromAnalysis(answer, object, analysed, target);
    }
  }
  // Without an own record the rule stops here and still returns 0.
  FileRecord* own = TheActServices().MakeOwnFileRecord();
  if (own == nullptr) return 0;
  TakeOwnRecordNotPreferred(own);
  if (!target.empty()) {
    std::array<uint8_t, 16> md5{};
    if (!services.ComputeFileHashes(target, md5.data(), nullptr, nullptr, event->GetUserToken(), false) &&
        !AvOpAllZero(md5)) {
      services.SetFileRecordMd5(own, md5.data());
    }
  }
  // When the engine's answer cannot be taken, the host's analysis fills the own record instead.
  if (!OperationSucceeded(TakeAvAnswer(notification, own))) {
    FileKnowledgeRecord answer;
    InitFileKnowledgeRecord(answer);
    const uint32_t analysed = RequestHostAnalysis(target, 4, 4, answer, nullptr);
    if (OperationSucceeded(analysed)) FillRecordFromAnalysis(answer, own, analysed, target);
  }
  // Returns 0 whatever the lookups and analyses gave.
  return 0;
}

uint32_t COperationInfoAV::OpenProcessRule(HostNotification* notification) {
  const uint32_t status = LoadAvAnalysisAnswer(notification);
  // Any load failure becomes kOperationNotHandled.
  if (!OperationSucceeded(status)) return kOperationNotHandled;
  const CEventBase* event = GetEvent();
  FileRecord* object = GetObjectRecord();
  // The operation is recorded in the file list only when the object has a detection and both
  // process keys are nonzero. OpenProcessFileRule restores it later.
  if (event == nullptr || object == nullptr || TheOperationServices().FileRecordDetection(object) == 0 ||
      event->GetTargetProcessKey() == 0 || event->GetProcessKey() == 0) {
    return kOperationNotHandled;
  }
  return RecordOperationFile(*this) ? 0 : kOperationNotHandled;
}

// On-access opens and AMSI scans: the engine's answer belongs to the
// operation's own record; the opened file's path record is made with the
// event's new-file value.
uint32_t COperationInfoAV::OwnRecordRule(HostNotification* notification) {
  OperationServices& services = TheOperationServices();
  if (FileRecord* own = TheActServices().MakeOwnFileRecord(); own != nullptr) {
    SetOwnRecord(own);
    TakeAvAnswer(notification, own);
  }
  if (!OperationSucceeded(ResolveProcessRecord())) ClearProcessWriteBack();
  CEventBase* event = GetEvent();
  PathRecord* path = nullptr;
  uint8_t found = 0;
  if (!event->GetTargetPath().empty() &&
      services.FindOrCreatePathRecordByText(event->GetTargetPath(), &path, &found) >= 0 && path != nullptr) {
    // A new path record gets the event's new-file value and is released as modified. An existing
    // one is released unchanged and keeps its value.
    if (found == 0) services.SetPathRecordNewFile(path, event->IsNewFile() ? 1 : 0);
    services.ReleasePathRecord(path, found == 0 ? kRecordModified : kRecordUnchanged);
  }
  return 0;
}

// --- Second rules ---

uint32_t COperationInfoAV::ImageRecordRule() {
  // Needs an MD5 for both the process image and the object. If either is missing, the result is
  // kOperationActAgain and that record's write-back is cleared. The per-kind steps at the end run
  // whatever the result.
  OperationServices& services = TheOperationServices();
  CEventBase* event = GetEvent();
  bool processOk = true;
  if (!IsProcessWriteBack() || GetProcessRecord() == nullptr) {
    // A process record is resolved only when none is set yet.
    if (GetProcessRecord() == nullptr) ResolveProcessRecord();
  }
  if (FileRecord* process = GetProcessRecord(); process != nullptr) {
    // An image record without an MD5 has its hashes computed, unless the system process is acting.
    // The record is accepted only if that produces an MD5.
    if (AvOpAllZero(services.FileRecordMd5(process)) && event->GetProcessKey() != kAvOpSystemProcessKey) {
      EnsureRecordHashes(event->GetImagePath(), process, false, false);
      processOk = !AvOpAllZero(services.FileRecordMd5(process));
    }
  } else {
    // Having no process record is accepted only for the system process key.
    processOk = event->GetProcessKey() == kAvOpSystemProcessKey;
  }
  if (!processOk) ClearProcessWriteBack();

  uint32_t status = 0;
  if (m_md5Present == 0) {
    // First, a found record that WrittenFileRule has not handled is refreshed from the host. If
    // that still leaves no MD5, the object's hashes are computed from the file.
    if (GetObjectRecord() != nullptr && IsObjectRecordFound() && m_writtenFileRuleDone == 0) {
      status = RefreshAvRecordFromHost(GetObjectRecord());
      RecomputeHashPresence();
    }
    if (m_md5Present == 0 && !event->GetTargetPath().empty() && GetObjectRecord() != nullptr) {
      EnsureObjectHashes(false);
      RecomputeHashPresence();
    }
    if (m_md5Present != 0) HandOnMd5();
  }
  if (m_md5Present == 0) ClearObjectWriteBack();
  // For example, when both MD5s are present but the host refresh failed, the refresh's failure
  // status is returned. When both are present and nothing failed, 0 is returned.
  const uint32_t result =
      !processOk || m_md5Present == 0 ? kOperationActAgain : (OperationSucceeded(status) ? 0 : status);
  const uint32_t kind = GetKind();
  if (kind == kOperationTypeCreateProcess || kind == kOperationTypeLibraryLoaded) ApplyAvRecordFlags();
  if (kind == kOperationTypeLibraryLoaded) {
    RememberLoadedIdentity();
  } else if (kind == kOperationTypeCreateProcess) {
    ApplyParentRules();
    ApplyTaskManagerRule();
  }
  return result;
}

// The tracked-write and installer marks the record store keeps for a
// content: a file record that lacks one takes it from the store.
void COperationInfoAV::ApplyAvRecordFlags() {
  OperationServices& services = TheOperationServices();
  if (!services.HashStatesAvailable()) return;
  const bool withOwn = OwnRecordStandsForObject(*this);
  // The own record is included only when it stands for the object.
  FileRecord* const records[] = {GetObjectRecord(), withOwn ? GetOwnRecord() : nullptr};
  // For each mark and record, skip records that already carry the mark or have no MD5. Set the
  // mark when the hash-state test for that MD5 succeeds.
  for (const uint32_t mask : {kAvOpRecordFlagTrackedWrite, kAvOpRecordFlagInstallerCreated}) {
    for (FileRecord* record : records) {
      if (record == nullptr || (services.FileRecordFlags(record) & mask) == mask) continue;
      const std::array<uint8_t, 16> md5 = services.FileRecordMd5(record);
      if (AvOpAllZero(md5)) continue;
      if (OperationSucceeded(services.TestHashStateFlags(md5.data(), mask, 0)))
        services.SetFileRecordFlagBits(record, mask);
    }
  }
}

// A loaded library's file identity, remembered by its path for the moment
// the identity cannot be computed.
void COperationInfoAV::RememberLoadedIdentity() {
  IdValueMap* identities = TheIdValueMap();
  FileRecord* object = GetObjectRecord();
  const std::u16string& target = GetEvent()->GetTargetPath();
  // Nothing is remembered without the map, an object record or a target path. An all-zero key is
  // never stored.
  if (identities == nullptr || object == nullptr || target.empty()) return;
  const FileFingerprint key = TheOperationServices().FileRecordKey(object);
  if (!AvOpAllZero(key)) identities->Put(HashPathKey(target), key);
}

// A child the process history does not know, started by the service
// control manager or a remote-execution service: its image (or failing
// that, the starting service's image) may have been written from another
// machine.
void COperationInfoAV::ApplyParentRules() {
  OperationServices& services = TheOperationServices();
  CEventBase* event = GetEvent();
  const uint64_t childKey = event->GetTargetProcessKey();
  std::u16string childImage;
  // A child for which the history already has an image ends the rule. The history is asked with
  // the key's low 32 bits.
  if (childKey != 0 && services.HistoryProcessImage(static_cast<uint32_t>(childKey), childImage)) return;
  if (!AvOpNameIsOneOf(AvOpFileNameOf(event->GetImagePath()), {u"services.exe", u"PSEXESVC.exe"})) return;
  FileRecord* child = EffectiveMd5Record();
  const std::array<uint8_t, 16> childMd5 = child != nullptr ? services.FileRecordMd5(child) : std::array<uint8_t, 16>{};
  // The remote writer is looked up with the child image's MD5 first. Only if that fails is the
  // parent image's MD5 used, with the same child record.
  if (event->ResolveRemoteWriter(childMd5, child, true)) return;
  if (FileRecord* parent = GetProcessRecord(); parent != nullptr) {
    event->ResolveRemoteWriter(services.FileRecordMd5(parent), child, true);
  }
}

// A trusted process viewer or task manager: the filter lets it open other
// processes.
void COperationInfoAV::ApplyTaskManagerRule() {
  const uint8_t state = EffectiveRecordState();
  // Only record states 1 and 8 qualify.
  if (state != 1 && state != 8) return;
  const CEventBase* event = GetEvent();
  if (!AvOpNameIsOneOf(AvOpFileNameOf(event->GetTargetPath()), {u"procexp.exe", u"procexp64.exe", u"taskmgr.exe"})) {
    return;
  }
  const uint64_t childKey = event->GetTargetProcessKey();
  // The 64-bit child key is split into its low and high 32-bit halves. For example,
  // 0x0000000100000010 gives 0x10 and 0x1.
  SetFilterVariablePair(u"FATHER_OPEN_PROCESS_PID_DISCARD", static_cast<uint32_t>(childKey),
                        static_cast<uint32_t>(childKey >> 32));
}

uint32_t COperationInfoAV::PeWrittenRule() {
  const uint32_t status = ImageRecordRule();
  const std::u16string& canonical = GetCanonicalPath();
  // The reason is worked out before the path flags are applied, and it is set even when
  // ImageRecordRule fails. The path flags need both ImageRecordRule and the PE-written fill to
  // succeed.
  const uint32_t reason = AvOpStartsWithSystemMacroText(canonical) && AvOpEndsWithNoCaseText(canonical, u"|\\sethc.exe")
                              ? kAvOpSethcReason
                              : 0;
  if (OperationSucceeded(status) && OperationSucceeded(FillPeWritten(*this))) ApplyWrittenPathFlags();
  if (reason != 0) SetReasonCode(reason);
  return status;
}

uint32_t COperationInfoAV::OpenProcessFileRule() {
  // Restores what OpenProcessRule recorded in the file list. When nothing is restored, the result
  // is kOperationNotHandled.
  return RestoreOperationFromFileList(*this) ? 0 : kOperationNotHandled;
}

// An office program that opens a file a tracked process wrote: its process
// key and the document's canonical path go into the opened-document map,
// which the analysis asks about the documents' folders.
uint32_t COperationInfoAV::OnAccessOpenRule() {
  LockedIdTextMap* opened = LockedIdTextMap::Instance();
  // Only tracked-write records qualify, and only when the acting image's record is in state 1.
  // Otherwise the rule returns 0.
  if (opened == nullptr || (GetRecordFlags() & kAvOpRecordFlagTrackedWrite) == 0) return 0;
  FileRecord* image = GetProcessRecord();
  if (image == nullptr || TheOperationServices().FileRecordState(image) != 1) return 0;
  static constexpr std::u16string_view kAvOpOfficeImages[] = {u"winword.exe", u"excel.exe", u"powerpnt.exe",
                                                              u"outlook.exe", u"lync.exe",  u"soffice.exe"};
  const std::u16string& imagePath = GetEvent()->GetImagePath();
  const size_t slash = imagePath.find_last_of(u'\\');
  // The file name after the last backslash is compared case-insensitively with the office image
  // list. A match maps the process key to the document's canonical path.
  const std::u16string_view name =
      slash == std::u16string::npos ? std::u16string_view(imagePath) : std::u16string_view(imagePath).substr(slash + 1);
  const bool office =
      std::any_of(std::begin(kAvOpOfficeImages), std::end(kAvOpOfficeImages),
                  [&](std::u16string_view entry) { return ProcessLocale::CompareNoCase(name, entry) == 0; });
  if (office) opened->Put(GetEvent()->GetProcessKey(), GetCanonicalPath());
  return 0;
}

// --- One-time verdict ---

bool COperationInfoAV::VerifyFileFingerprint() {
  // Returns false only when the event carries a nonzero file key and two uid computations in a row
  // both succeed and both differ from it. No event, a zero key or a failed computation all count
  // as a match.
  CEventBase* event = GetEvent();
  if (event == nullptr) return true;
  const uint8_t* carried = event->GetFileKey();
  std::array<uint8_t, 16> key{};
  // Copies 16 bytes, so the carried key must hold at least that many.
  std::copy(carried, carried + key.size(), key.begin());
  if (AvOpAllZero(key)) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileUid uid{};
    if (ComputeFileUid(event->GetUserToken(), event->GetTargetPath(), uid) != 0) return true;
    if (AvOpUidKey(uid) == key) return true;
  }
  return false;
}

uint32_t COperationInfoAV::RequestOneTimeVerdict() {
  const SharedAnalysisServiceHolder holder = TheOperationServices().AnalysisService();
  // Without an available analysis service the result is kOperationNotHandled.
  if (holder == nullptr || !holder->IsAvailable()) return kOperationNotHandled;
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  const uint32_t status = RequestHostAnalysis(GetEvent()->GetTargetPath(), 6, 4, answer, nullptr);
  // A failed request returns its status without touching the records.
  if (status == kAvOpNoInterface || !OperationSucceeded(status)) return status;
  const uint8_t verdictClass = MapClassificationSource(answer.mwClass, answer.mwType);
  // A nonzero MD5 from the answer is stored for the file. The object record's state becomes the
  // mapped verdict class.
  if (!AvOpAllZero(answer.md5)) StoreFileMd5(answer.md5.data());
  if (FileRecord* object = GetObjectRecord(); object != nullptr) {
    TheOperationServices().SetFileRecordState(object, verdictClass);
  }
  return status;
}

}  // namespace Vexo::Controller
