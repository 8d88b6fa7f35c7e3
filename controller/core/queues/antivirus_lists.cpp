#include "controller/core/queues/antivirus_lists.h"

#include <algorithm>

#include "controller/core/queues/queue_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

enum AvListAntivirusListTrace : uint32_t {
  kTracePrePosExpired = 160,
  kTracePrePosMatched = 161,
  kTracePrePosNoMatch = 162,
  kTraceMd5Waiting = 163,
  kTraceMd5Known = 164,
  kTraceMd5HandedOn = 165,
  kTraceMd5Popped = 166,
  kTracePendingHash = 167,
  kTraceMd5NoIdentity = 168,
};

constexpr uint32_t kAvListPrePosKinds[] = {0, 1, 2, 3, 64};
constexpr uint32_t kAvListMd5LearntKinds[] = {0, 1, 2, 3};
constexpr uint32_t kAvListStatusCachedRecord = 4;
constexpr uint64_t kAvListRecordFlagTrackedWrite = 0x10;
// Extensions of an expired pre-operation (code -1) that is still completed.
constexpr std::u16string_view kAvListLostExtensions[] = {u"EXE", u"DLL", u"SYS", u"CPL", u"COM"};

bool AvListListedKind(uint32_t kind, std::span<const uint32_t> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool AvListAllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

uint64_t AvListAgeSeconds(uint64_t now, uint64_t then) {
  return now > then ? (now - then) / Os::kFileTimeUnitsPerSecond : 0;
}

FileRecord* AvListEffectiveRecordOf(COperationInfoBase& operation) {
  if (operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

// The file identity an MD5 list entry is kept by: the object record's key,
// else the identity of the target file now.
FileIdentity AvListWaitingKeyOf(COperationInfoBase& operation) {
  FileIdentity key{};
  if (FileRecord* record = operation.GetObjectRecord(); record != nullptr) {
    key = TheOperationServices().FileRecordKey(record);
  }
  if (!AvListAllZero(key)) return key;
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return key;
  // The identity the operation's fill read at its notification, else the
  // file read now.
  FileUid uid{};
  if (!operation.TakeNotifiedTargetIdentity(uid) &&
      ComputeFileUid(event->GetUserToken(), event->GetTargetPath(), uid) != 0) {
    return key;
  }
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  return key;
}

// The upper-cased extension of a path (after the last '.' of its last
// component); empty without one.
std::u16string AvListUpperExtension(std::u16string_view path) {
  const size_t slash = path.find_last_of(u"\\/");
  const size_t dot = path.rfind(u'.');
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)) return {};
  std::u16string extension(path.substr(dot + 1));
  for (char16_t& unit : extension) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  return extension;
}

bool AvListSameNoCase(std::u16string_view a, std::u16string_view b) { return ProcessLocale::CompareNoCase(a, b) == 0; }

// The event's secondary code: only the WMI process-creation event sets one
// (47); the antivirus events this list keeps carry none (-1).
int32_t AvListSecondaryCodeOf(const CEventBase* /*event*/) { return -1; }

}  // namespace

bool IsPrePosKind(uint32_t kind) { return AvListListedKind(kind, kAvListPrePosKinds); }

Md5Bytes OperationObjectMd5(COperationInfoBase& operation) {
  FileRecord* record = AvListEffectiveRecordOf(operation);
  return record != nullptr ? TheOperationServices().FileRecordMd5(record) : Md5Bytes{};
}

// --- CPrePosAVList ---

CPrePosAVList::CPrePosAVList(Completion completion) : CQueue(u"PrePosQ", 0), m_completion(std::move(completion)) {
  SetPushTrace(false);
  MarkStarted();
}

CPrePosAVList::~CPrePosAVList() {
  StopAndExpire();
  // A worker the stop gave up on still reaches the list: it stays until the
  // worker has left.
  if (Abandoned()) AwaitAbandonedWorker();
}

void CPrePosAVList::StopAndExpire() {
  // The stop's wait for the worker is bounded: a worker still busy then
  // (completing an entry it took off) takes no other, and the entries left
  // are expired here, each once.
  Stop();
  while (Expire(false)) {
  }
}

bool CPrePosAVList::Push(COperationInfoBase* operation, bool /*front*/) {
  if (operation == nullptr || !IsPrePosKind(operation->GetKind())) return false;
  const uint64_t now = Os::SystemFileTime();
  operation->AddRef();
  std::lock_guard hold(m_lock);
  m_entries.push_back(Entry{operation, now, 0});
  return true;
}

bool CPrePosAVList::Tick() { return Expire(true); }

uint32_t CPrePosAVList::Count() {
  std::lock_guard hold(m_lock);
  return static_cast<uint32_t>(m_entries.size());
}

bool CPrePosAVList::Expire(bool onlyOld) {
  Entry entry{};
  {
    const uint64_t now = Os::SystemFileTime();
    std::lock_guard hold(m_lock);
    if (m_entries.empty()) return false;
    if (onlyOld && AvListAgeSeconds(now, m_entries.front().pushTime) < kPrePosMaxAgeSeconds) return false;
    entry = m_entries.front();
    m_entries.pop_front();
  }
  COperationInfoBase* operation = entry.operation;
  operation->SetOperationFlags(kOperationFlagExpiredPre);
  // The stamp goes into the line; it is no statistics value.
  operation->SetDataControlStamp(entry.stamp);

  bool lost = false;
  if (operation->CheckPendingTimeout() && (operation->GetOperationFlags() & kOperationFlagTimeoutAnswered) != 0) {
    operation->SetReasonCode(kLostReasonCode);
    FileRecord* record = AvListEffectiveRecordOf(*operation);
    operation->SetLogState(record != nullptr ? TheOperationServices().FileRecordState(record) : 0);
    operation->SetLogAction(kLostLogAction);
    operation->SetClassification(kLostClassification);
    lost = true;
  }
  const CEventBase* event = operation->GetEvent();
  const int32_t secondary = AvListSecondaryCodeOf(event);
  bool complete = lost || secondary == kWmiProcessSecondaryCode;
  if (!complete && secondary == -1 && event != nullptr) {
    const std::u16string extension = AvListUpperExtension(event->GetTargetPath());
    complete = std::find(std::begin(kAvListLostExtensions), std::end(kAvListLostExtensions), extension) !=
               std::end(kAvListLostExtensions);
  }
  CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelInformation, kTracePrePosExpired, "PrePosQ: kind {} {}",
                      operation->GetKind(), complete ? "OLFLAG_TMP_OPERATION_LOST!!!" : "DISCARDED");
  if (complete && m_completion) {
    m_completion(operation);
  } else {
    operation->GetEventLogScope().Commit(false);
  }
  operation->Release();
  return true;
}

void CPrePosAVList::MatchPostOperation(COperationInfoBase* post) {
  if (post == nullptr || post->GetEvent() == nullptr) return;
  const uint32_t postKind = post->GetKind();
  if (!IsPrePosKind(postKind)) return;
  const CEventBase& postEvent = *post->GetEvent();
  COperationInfoBase* pre = nullptr;
  {
    std::lock_guard hold(m_lock);
    for (auto at = m_entries.begin(); at != m_entries.end(); ++at) {
      const CEventBase* event = at->operation->GetEvent();
      const uint32_t kind = at->operation->GetKind();
      const bool kindMatches =
          kind == postKind || ((kind == kOperationTypePeCreated || kind == kOperationTypePeModified) &&
                               (postKind == kOperationTypePeCreated || postKind == kOperationTypePeModified));
      if (!kindMatches || event == nullptr) continue;
      if (!AvListSameNoCase(event->GetTargetPath(), postEvent.GetTargetPath()) ||
          !AvListSameNoCase(event->GetImagePath(), postEvent.GetImagePath())) {
        continue;
      }
      pre = at->operation;
      m_entries.erase(at);
      break;
    }
  }
  if (pre == nullptr) {
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTracePrePosNoMatch,
                        "PrePosQ: no pre-operation for kind {} {}", postKind, postEvent.GetTargetPath());
    return;
  }
  // The logon id is not taken over: the antivirus events of either side
  // carry none.
  post->SetStartTime(pre->GetTimeout().GetStart());
  post->ClearOperationFlags(~0ull);
  post->SetOperationFlags(pre->GetOperationFlags());
  CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTracePrePosMatched,
                      "PrePosQ: kind {} {} taken over by its post operation", pre->GetKind(),
                      postEvent.GetTargetPath());
  pre->GetEventLogScope().Commit(false);
  pre->Release();
}

void CPrePosAVList::SetStampForPath(std::u16string_view path, uint32_t value) {
  std::lock_guard hold(m_lock);
  for (Entry& entry : m_entries) {
    const CEventBase* event = entry.operation->GetEvent();
    if (event != nullptr && AvListSameNoCase(event->GetTargetPath(), path)) entry.stamp = value;
  }
}

// --- COpMD5List ---

COpMD5List::COpMD5List() : CQueue(u"OpMD5Q", kMd5ListLimit) { MarkStarted(); }

COpMD5List::~COpMD5List() {
  StopAndPopAll();
  // A worker the stop gave up on still reaches the list: it stays until the
  // worker has left.
  if (Abandoned()) AwaitAbandonedWorker();
}

void COpMD5List::StopAndPopAll() {
  // The stop's wait for the worker is bounded: a worker still busy then
  // (acting on an entry it took off) takes no other, and the entries left
  // are acted on and logged here, each once.
  Stop();
  // Emptied entries answer false: the loop goes on while anything is left.
  for (;;) {
    {
      std::lock_guard hold(m_waitingLock);
      if (m_waiting.empty()) break;
    }
    PopOldest(false);
  }
}

void COpMD5List::ApplyKnownMd5(COperationInfoBase* operation, const Md5Bytes& md5) {
  operation->StoreFileMd5(md5.data());
  OperationServices& services = TheOperationServices();
  if (!services.HashStatesAvailable()) return;
  if ((operation->GetRecordFlags() & kAvListRecordFlagTrackedWrite) != 0) {
    services.SetHashStateFlags(md5.data(), static_cast<uint32_t>(kAvListRecordFlagTrackedWrite), 0);
  }
  FileRecord* record = operation->GetObjectRecord();
  if (record != nullptr && services.FileRecordStatus(record) == kAvListStatusCachedRecord)
    services.EnsureHashState(md5.data());
}

void COpMD5List::ActAndLog(COperationInfoBase* operation) {
  // The act's answer is not used: the operation is logged whatever it says.
  operation->Act();
  HandOperationToLog(operation);
  operation->Release();
}

bool COpMD5List::Push(COperationInfoBase* operation, bool front) {
  if (operation == nullptr) return false;
  const uint64_t now = Os::SystemFileTime();
  const FileIdentity key = AvListWaitingKeyOf(*operation);
  std::optional<Md5Bytes> known;
  {
    std::lock_guard hold(m_knownLock);
    for (auto at = m_known.rbegin(); at != m_known.rend(); ++at) {
      if (at->key == key) {
        known = at->md5;
        break;
      }
    }
  }
  if (known) {
    ApplyKnownMd5(operation, *known);
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceMd5Known,
                        "OpMD5Q: kind {}: the MD5 of its file is known", operation->GetKind());
    return false;
  }
  size_t count = 0;
  {
    std::lock_guard hold(m_waitingLock);
    operation->AddRef();
    if (front) {
      m_waiting.push_front(Waiting{key, operation, now});
    } else {
      m_waiting.push_back(Waiting{key, operation, now});
    }
    count = m_waiting.size();
  }
  CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceMd5Waiting,
                      "OpMD5Q: kind {} waits for the MD5 of its file ({} waiting)", operation->GetKind(), count);
  if (count > Limit()) PopOldest(false);
  return true;
}

bool COpMD5List::Tick() {
  bool taken = false;
  if (!InWarning()) {
    // One old entry a call: the pass calls again while entries come.
    taken = PopOldest(true);
  } else {
    taken = PopOldest(false);
  }
  if (++m_tickCount >= kMd5KnownPruneTicks) {
    PruneKnown();
    m_tickCount = 0;
    taken = true;
  }
  return taken;
}

void COpMD5List::PruneKnown() {
  const uint64_t now = Os::SystemFileTime();
  std::lock_guard hold(m_knownLock);
  while (!m_known.empty() && AvListAgeSeconds(now, m_known.front().learnt) >= kMd5WaitSeconds) m_known.pop_front();
}

uint32_t COpMD5List::Count() {
  std::lock_guard hold(m_waitingLock);
  return static_cast<uint32_t>(m_waiting.size());
}

size_t COpMD5List::KnownCount() {
  std::lock_guard hold(m_knownLock);
  return m_known.size();
}

bool COpMD5List::PopOldest(bool onlyOld) {
  COperationInfoBase* operation = nullptr;
  {
    const uint64_t now = Os::SystemFileTime();
    std::lock_guard hold(m_waitingLock);
    // Entries handed on already are dropped once they reach the front, so
    // that they do not hide an older waiting entry behind them.
    while (!m_waiting.empty() && m_waiting.front().operation == nullptr) m_waiting.pop_front();
    if (m_waiting.empty()) return false;
    if (onlyOld && AvListAgeSeconds(now, m_waiting.front().pushTime) < kMd5WaitSeconds) return false;
    operation = m_waiting.front().operation;
    m_waiting.pop_front();
  }
  CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceMd5Popped,
                      "OpMD5Q: kind {} acted on without its MD5", operation->GetKind());
  ActAndLog(operation);
  return true;
}

void COpMD5List::FindQueuedByMd5(COperationInfoBase* operation) {
  if (operation == nullptr || !AvListListedKind(operation->GetKind(), kAvListMd5LearntKinds)) return;
  const Md5Bytes md5 = OperationObjectMd5(*operation);
  if (AvListAllZero(md5)) return;
  FileIdentity key{};
  if (FileRecord* record = operation->GetObjectRecord(); record != nullptr) {
    key = TheOperationServices().FileRecordKey(record);
  }
  // Without a file identity the MD5 belongs to no waiting operation, nor to
  // a later one whose identity is unknown too: a zero identity matches
  // nothing.
  if (AvListAllZero(key)) {
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceMd5NoIdentity,
                        "OpMD5Q: kind {}: an MD5 without a file identity is not kept", operation->GetKind());
    return;
  }
  {
    std::lock_guard hold(m_knownLock);
    m_known.push_back(Known{key, md5, Os::SystemFileTime()});
  }
  std::vector<COperationInfoBase*> handedOn;
  {
    std::lock_guard hold(m_waitingLock);
    for (Waiting& entry : m_waiting) {
      if (entry.operation != nullptr && entry.key == key) {
        handedOn.push_back(entry.operation);
        entry.operation = nullptr;
      }
    }
  }
  for (COperationInfoBase* waiting : handedOn) {
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceMd5HandedOn,
                        "OpMD5Q: kind {} got the MD5 of its file", waiting->GetKind());
    ApplyKnownMd5(waiting, md5);
    ActAndLog(waiting);
  }
}

// --- Pending hashes ---

bool PendingHashSet::Track(const Md5Bytes& hash, uint64_t id) {
  std::lock_guard hold(m_lock);
  for (const Entry& entry : m_entries) {
    if (entry.id == id && entry.hash == hash) return false;
  }
  if (m_entries.size() > kMostBeforeAppend) m_entries.erase(m_entries.begin());
  m_entries.push_back(Entry{id, hash});
  return true;
}

bool PendingHashSet::Contains(const Md5Bytes& hash) {
  std::lock_guard hold(m_lock);
  return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return entry.hash == hash; });
}

size_t PendingHashSet::RemoveHash(const Md5Bytes& hash) {
  std::lock_guard hold(m_lock);
  const size_t before = m_entries.size();
  std::erase_if(m_entries, [&](const Entry& entry) { return entry.hash == hash; });
  return before - m_entries.size();
}

size_t PendingHashSet::Size() {
  std::lock_guard hold(m_lock);
  return m_entries.size();
}

PendingHashSet* ThePendingHashSet() { return ControllerLibrary().pendingHashes.get(); }

bool TrackPendingHash(const uint8_t hash[16], uint64_t id) {
  PendingHashSet* set = ThePendingHashSet();
  if (set == nullptr || hash == nullptr) return false;
  Md5Bytes bytes{};
  std::copy(hash, hash + bytes.size(), bytes.begin());
  const bool added = set->Track(bytes, id);
  CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTracePendingHash, "pending hash of {}: {}", id,
                      added ? "kept" : "held already");
  return added;
}

}  // namespace Vexo::Controller
