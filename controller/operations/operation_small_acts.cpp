// Small operations of the operation record: the start stamp and waiting-time
// test of operations that wait for their post notification or an answer,
// the act of DNS notifications, the re-check test of a file record and the
// file time of the object record.
#include <string>

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/time/time_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// Process creations may wait up to 30000 ms before CheckPendingTimeout calls them late. Library
// loads and on-access opens get the shorter 1200 ms limit below.
constexpr uint64_t kProcessCreationLimitMs = 30000;
constexpr uint64_t kImageOrOpenLimitMs = 1200;

// Widens the ASCII digits of std::to_string unit by unit into UTF-16, so 1534 gives u"1534". This
// becomes the late operation's pending text.
std::u16string Decimal(uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// Only the three kinds that CheckPendingTimeout times record a start; any other kind returns
// without touching m_timeout. A stamp of 0 means "now" on the monotonic clock, so a start of
// exactly 0 cannot be set.
void COperationInfoBase::SetStartTime(uint64_t stamp) {
  const uint32_t kind = GetKind();
  if (kind != kOperationTypeCreateProcess && kind != kOperationTypeLibraryLoaded &&
      kind != kOperationTypeOpenOnAccessFile) {
    return;
  }
  m_timeout.SetStart(stamp != 0 ? stamp : CTimeout::Now());
  OperationTrace().Message(kOperationTraceTime, Os::kTraceLevelVerbose, kOperationTraceStartTime,
                           "kind {} waits from {}", kind, m_timeout.GetStart());
}

// Picks the limit by kind and compares it with the ms elapsed since the start stamp. A library
// load started 1500 ms ago exceeds 1200, so it is flagged late and its pending text becomes
// "1500". Elapsed equal to the limit is not late, and other kinds never are.
bool COperationInfoBase::CheckPendingTimeout() {
  const uint32_t kind = GetKind();
  uint64_t limit = 0;
  if (kind == kOperationTypeCreateProcess) {
    limit = kProcessCreationLimitMs;
  } else if (kind == kOperationTypeLibraryLoaded || kind == kOperationTypeOpenOnAccessFile) {
    limit = kImageOrOpenLimitMs;
  } else {
    return false;
  }
  const uint64_t elapsed = m_timeout.GetElapsedMs();
  const bool late = elapsed > limit;
  if (late) {
    // Once set, the flag and text stay; a later call that finds the operation on time does not
    // clear them.
    m_operationFlags |= kOperationWaitedTooLong;
    m_pendingText = Decimal(elapsed);
  }
  OperationTrace().Message(kOperationTraceTime, Os::kTraceLevelVerbose, kOperationTracePendingTimeout,
                           "process {} waited {} ms, late {}, target {}",
                           m_event != nullptr ? m_event->GetProcessKey() : 0, elapsed, late,
                           m_event != nullptr ? m_event->GetTargetPath() : EmptyEventText());
  return late;
}

// Merges the event's DNS statistics into the services' log domains when both the event and its
// statistics exist. It returns 0 whether or not anything was merged.
uint32_t COperationInfoBase::ActDnsNotification() {
  if (m_event != nullptr) {
    if (const CDNSStatistics* domains = m_event->GetDnsStatistics(); domains != nullptr) {
      TheOperationServices().MergeLogDomains(domains);
    }
  }
  return 0;
}

// The record is due once its last analysis plus an interval, chosen from its state and age, has
// been reached. For example, created at 1000 and now 5000 gives age 4000 s; with interval 600 and
// last analysis 4300, due is 4900 ≤ 5000, so true. A null record or another kind gives false.
bool COperationInfoBase::IsRecheckDue(FileRecord* record) {
  const uint32_t kind = GetKind();
  if (record == nullptr || (kind != kOperationTypeCreateProcess && kind != kOperationTypeLibraryLoaded &&
                            kind != kOperationTypeExeOpenedSpecialProcess)) {
    return false;
  }
  OperationServices& services = TheOperationServices();
  const int64_t now = Os::SystemUnixTime();
  // A system clock before the Unix epoch counts as 0. A creation time ahead of now gives age 0
  // instead of wrapping.
  const uint64_t unsignedNow = now > 0 ? static_cast<uint64_t>(now) : 0;
  const uint64_t created = services.FileRecordCreationTime(record);
  const uint64_t age = unsignedNow > created ? unsignedNow - created : 0;
  const uint8_t state = services.FileRecordState(record);
  // States 4 and above 8 skip the interval lookup and get 0. They are due as soon as the last
  // analysis time is not ahead of now.
  const uint64_t interval = (state == 4 || state > 8) ? 0 : services.RecheckIntervalSeconds(state, age);
  const uint64_t lastAnalysis = services.FileRecordLastAnalysisTime(record);
  const uint64_t due = lastAnalysis + interval;
  OperationTrace().Message(kOperationTraceTime, Os::kTraceLevelVerbose, kOperationTraceRecheck,
                           "re-check of {}: age {} s, analysed {}, due {}, now {}",
                           m_event != nullptr ? m_event->GetTargetPath() : EmptyEventText(), age, lastAnalysis, due,
                           unsignedNow);
  return due <= unsignedNow;
}

// Prefers the time already stored on the object record. Only when that is 0 is the file's latest
// time read under the event's user token and written back. Without a record, or when neither
// source yields a time, the result is 0.
uint64_t COperationInfoBase::GetObjectFileTime() {
  if (m_objectRecord == nullptr) return 0;
  OperationServices& services = TheOperationServices();
  uint64_t fileTime = services.FileRecordFileTime(m_objectRecord);
  if (fileTime == 0 && m_event != nullptr) {
    fileTime = GetFileLatestTime(m_event->GetTargetPath(), m_event->GetUserToken());
    // The record is read again before writing, so a nonzero time already on it at this point is
    // kept.
    if (fileTime != 0 && services.FileRecordFileTime(m_objectRecord) == 0) {
      services.SetFileRecordFileTime(m_objectRecord, fileTime);
    }
  }
  OperationTrace().Message(kOperationTraceTime, Os::kTraceLevelVerbose, kOperationTraceObjectFileTime,
                           "file time of {}: {}", m_event != nullptr ? m_event->GetTargetPath() : EmptyEventText(),
                           FormatFileTimeUtc(fileTime));
  return fileTime;
}

}  // namespace Vexo::Controller
