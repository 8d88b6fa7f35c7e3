// The two files of an operation (its object, named by the event's target
// path, and the acting process's image): their links to the file records,
// filled from the host's analysis service or from the files themselves, and
// their hashes as hexadecimal texts for the behaviour log line.
#include <algorithm>
#include <array>
#include <cstring>

#include "controller/events/event_base.h"
#include "controller/events/event_services.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// kFailed is returned here for an absent event, record or record kind, and for a failed hash
// computation. kHashMissing marks a hash that was still all zero when it was stored.
constexpr uint32_t kFailed = 0x80000000;
constexpr uint32_t kHashMissing = 0x8000010A;
constexpr uint32_t kStatusFinal = 4;
constexpr uint32_t kStatusHeld = 11;
constexpr uint32_t kStatusConfiguredProcess = 3;
constexpr uint64_t kStatusFinalFlag = 0x10000000;

// For these kinds, the object hash texts are written as all zeros with no record lookup.
// IsHashlessKind finds them by a linear search.
constexpr int32_t kHashlessKinds[] = {8, 11, 12, 24, 53, 68, 69, 73, 90, 97};

// Compared whole with a zero block (a byte-by-byte test with an early exit
// is a loop of its own for every byte).
template <size_t N>
bool IsZero(const std::array<uint8_t, N>& bytes) {
  return bytes == std::array<uint8_t, N>{};
}

// The overload for raw buffers: a null pointer counts as zero; otherwise exactly N bytes are read.
template <size_t N>
bool IsZero(const uint8_t* bytes) {
  return bytes == nullptr || std::all_of(bytes, bytes + N, [](uint8_t byte) { return byte == 0; });
}

// The record's MD5 as the 32 lower-case hexadecimal digits Md5ToHexW
// makes, written in place; all '0' without a record.
void WriteMd5Digits(FileRecord* record, std::array<char16_t, 32>& digits) {
  // A null record gives 32 '0' digits, the same text a hashless kind gets.
  if (record == nullptr) {
    digits.fill(u'0');
    return;
  }
  // Each byte's two digits from a table made once: one load and one store a
  // byte.
  using DigitPair = std::array<char16_t, 2>;
  // Entry b holds the digit of its high nibble, then its low nibble: 0xA7 maps to 'a','7'. The 16
  // bytes fill all 32 slots, with no terminator.
  static constexpr auto kPairs = [] {
    constexpr char16_t kDigits[] = u"0123456789abcdef";
    std::array<DigitPair, 256> pairs{};
    for (size_t byte = 0; byte < pairs.size(); ++byte) pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0xF]};
    return pairs;
  }();
  const std::array<uint8_t, 16> md5 = TheOperationServices().FileRecordMd5(record);
  char16_t* out = digits.data();
  for (const uint8_t byte : md5) {
    std::memcpy(out, kPairs[byte].data(), sizeof(DigitPair));
    out += 2;
  }
}

// The view points into the operation's own digit array, so it is valid only while that array is
// neither rewritten nor destroyed.
std::u16string_view Md5View(const std::array<char16_t, 32>& digits) {
  return std::u16string_view(digits.data(), digits.size());
}

// 64 '0' digits, the hexadecimal length of a 32-byte hash. One static copy serves both as the
// empty value and as the value compared against.
const std::u16string& ZeroHash32Text() {
  static const std::u16string text(64, u'0');
  return text;
}

// Used for trace text only. A null record, as after a failed lookup, yields a marker in place of a
// hash.
std::string RecordMd5Trace(FileRecord* record) {
  if (record == nullptr) return "Info=NULL";
  return Md5ToHexA(TheOperationServices().FileRecordMd5(record));
}

// The hashes a record lacks, computed from the file and stored.
struct MissingHashes {
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  bool md5Missing = false;
  bool blake2sMissing = false;
  bool sha256Missing = false;

  // Only the flags are read here. The arrays stay zero until Compute writes them, so any hash it
  // does not write still reads as missing when stored.
  explicit MissingHashes(FileRecord* record) {
    const OperationServices::FileRecordLookupFacts facts = TheOperationServices().FileRecordFacts(record);
    md5Missing = facts.md5Missing;
    blake2sMissing = facts.blake2sMissing;
    sha256Missing = facts.sha256Missing;
  }
  bool Any() const { return md5Missing || blake2sMissing || sha256Missing; }
  // False when the file gave every missing hash.
  bool Compute(std::u16string_view path, Os::HANDLE token, bool cacheOnly) {
    return TheOperationServices().ComputeFileHashes(path, md5Missing ? md5.data() : nullptr,
                                                    blake2sMissing ? blake2s.data() : nullptr,
                                                    sha256Missing ? sha256.data() : nullptr, token, cacheOnly);
  }
};

}  // namespace

bool COperationInfoBase::IsHashlessKind(int32_t kind) {
  return std::find(std::begin(kHashlessKinds), std::end(kHashlessKinds), kind) != std::end(kHashlessKinds);
}

std::u16string COperationInfoBase::GetProcessImagePath() {
  if (m_event == nullptr) return {};
  // A non-empty event path is returned as is, and so is the event's path when the process key is
  // zero and there is nothing to look up, even if it is empty. Otherwise the path is asked for by
  // process id.
  if (!m_event->GetImagePath().empty() || m_event->GetProcessKey() == 0) return m_event->GetImagePath();
  return GetProcessImagePathByPid(TheEventServices().HostServiceProvider(), m_event->GetProcessKey(), 0);
}

uint32_t COperationInfoBase::ResolveObjectRecord() {
  // kFailed when the kind has no object record or there is no event.
  if (!HasObjectRecordKind() || m_event == nullptr) return kFailed;
  // A record linked already stays: a second lookup would lose its reference.
  if (m_objectRecord != nullptr) return 0;
  uint8_t found = 0;
  // The found flag is kept: zero means ResolveFileRecord made a new record and filled it from the
  // host's answer.
  const uint32_t status = ResolveFileRecord(m_event->GetTargetPath(), &m_objectRecord, &found, 0);
  m_objectRecordFound = found;
  if (!OperationSucceeded(status)) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceResolveFailed,
                             "object record: path {} status {} kind {}", m_event->GetTargetPath(), Os::Hex(status),
                             GetKind());
    // A record that failed to resolve is not written back.
    m_writeBackObjectRecord = 0;
  }
  return status;
}

uint32_t COperationInfoBase::ResolveProcessRecord() {
  if (!HasProcessRecordKind() || m_event == nullptr) return kFailed;
  if (m_processRecord != nullptr) return 0;
  // The event's own image path is used in place; only one looked up is held.
  std::u16string lookedUp;
  // lookedUp must outlive imagePath, because the view may point into it.
  std::u16string_view imagePath = m_event->GetImagePath();
  if (imagePath.empty()) {
    lookedUp = GetProcessImagePath();
    imagePath = lookedUp;
  }
  if (imagePath.empty()) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceResolveFailed,
                             "process record: no image path: process {} kind {}", m_event->GetProcessKey(), GetKind());
    m_writeBackProcessRecord = 0;
    return kFailed;
  }
  uint8_t found = 0;
  const uint32_t status = ResolveFileRecord(imagePath, &m_processRecord, &found, 0);
  m_processRecordFound = found;
  if (!OperationSucceeded(status)) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceResolveFailed,
                             "process record: path {} status {} kind {}", imagePath, Os::Hex(status), GetKind());
    m_writeBackProcessRecord = 0;
  }
  return status;
}

uint32_t COperationInfoBase::ResolveFileRecord(std::u16string_view path, FileRecord** record, uint8_t* found,
                                               uint8_t existingOnly) {
  // existingOnly is passed on unchanged. On failure *record may be null, which RecordMd5Trace
  // handles.
  const uint32_t status = FindFileRecordForPath(path, record, found, existingOnly);
  if (!OperationSucceeded(status)) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceResolveFailed,
                             "resolve: path {} kind {} md5 {}", path, GetKind(), RecordMd5Trace(*record));
    return status;
  }
  Os::HANDLE token = m_event != nullptr ? m_event->GetUserToken() : nullptr;

  if (*found == 0) {
    // A new record: what the host knows of the file, then what the file
    // itself gives.
    FileKnowledgeRecord answer;
    InitFileKnowledgeRecord(answer);
    const uint32_t requestStatus = RequestHostAnalysis(path, 2, 4, answer, nullptr);
    if (!OperationSucceeded(requestStatus)) {
      OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceAnalysisFailed,
                               "resolve: no host answer: kind {} status {} path {} md5 {}", GetKind(),
                               Os::Hex(requestStatus), path, RecordMd5Trace(*record));
      // Without a host answer, the new record is left unfilled and the request's status is
      // returned.
      return requestStatus;
    }
    FillRecordFromAnalysis(answer, *record, requestStatus, path);
    MissingHashes missing(*record);
    // Hashes the host answer supplied no longer count as missing, so the file is read only for the
    // rest. With none missing, the request's status is the result.
    if (!missing.Any()) return requestStatus;
    if (!path.empty()) missing.Compute(path, token, false);
    // The result is 0, or kHashMissing when a hash stayed zero. For example, an empty path skips
    // Compute, so every missing hash is stored as zero and flagged.
    return StoreRecordHashes(*record, missing.md5Missing ? missing.md5.data() : nullptr,
                             missing.blake2sMissing ? missing.blake2s.data() : nullptr,
                             missing.sha256Missing ? missing.sha256.data() : nullptr);
  }

  MissingHashes missing(*record);
  // For a record that already existed, a missing SHA-256 alone triggers no computation. The
  // store's result is dropped, and the find status is returned.
  if (missing.md5Missing || missing.blake2sMissing) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceHashesMissing,
                             "resolve: hashes missing: path {}", path);
    if (!path.empty()) missing.Compute(path, token, false);
    StoreRecordHashes(*record, missing.md5Missing ? missing.md5.data() : nullptr,
                      missing.blake2sMissing ? missing.blake2s.data() : nullptr,
                      missing.sha256Missing ? missing.sha256.data() : nullptr);
  }
  return status;
}

uint32_t COperationInfoBase::EnsureRecordHashes(std::u16string_view path, FileRecord* record, bool force,
                                                bool cacheOnly) {
  if (record == nullptr) return kFailed;
  MissingHashes missing(record);
  // Without force, a missing SHA-256 alone is left as it is. The SHA-256 text passes force so that
  // it counts.
  if (!missing.md5Missing && !missing.blake2sMissing && !(force && missing.sha256Missing)) return 0;
  Os::HANDLE token = m_event != nullptr ? m_event->GetUserToken() : nullptr;
  // On failure nothing is stored, not even the hashes the file did give. On success the values are
  // set with no zero check, unlike in StoreRecordHashes.
  if (missing.Compute(path, token, cacheOnly)) return kFailed;
  OperationServices& services = TheOperationServices();
  if (missing.md5Missing) services.SetFileRecordMd5(record, missing.md5.data());
  if (missing.blake2sMissing) services.SetFileRecordBlake2(record, missing.blake2s.data());
  if (missing.sha256Missing) services.SetFileRecordAuxHash(record, missing.sha256.data());
  return 0;
}

uint32_t COperationInfoBase::EnsureObjectHashes(bool force) {
  const int32_t kind = static_cast<int32_t>(GetKind());
  FileRecord* record = nullptr;
  // The operation's own record takes the place of the object record when OwnRecordStandsForObject
  // agrees. Only otherwise is the object record resolved, and then only if it is not yet linked.
  if (m_ownRecord != nullptr && OwnRecordStandsForObject(*this)) {
    record = m_ownRecord;
  } else {
    if (m_objectRecord == nullptr) ResolveObjectRecord();
    record = m_objectRecord;
  }
  const std::u16string_view path = m_event != nullptr ? m_event->GetTargetPath() : EmptyEventText();
  // cacheOnly is set only for kOperationTypePeDeleted.
  return EnsureRecordHashes(path, record, force, kind == kOperationTypePeDeleted);
}

uint32_t COperationInfoBase::StoreRecordHashes(FileRecord* record, const uint8_t* md5, const uint8_t* blake2s,
                                               const uint8_t* sha256) {
  // A null record is not treated as an error here: 0 is returned.
  if (record == nullptr) return 0;
  OperationServices& services = TheOperationServices();
  // Each hash is stored or flagged on its own. One zero hash makes the result kHashMissing, while
  // the others are still stored.
  uint32_t status = 0;
  if (md5 != nullptr) {
    if (IsZero<16>(md5)) status = kHashMissing;
    else services.SetFileRecordMd5(record, md5);
  }
  if (blake2s != nullptr) {
    if (IsZero<32>(blake2s)) status = kHashMissing;
    else services.SetFileRecordBlake2(record, blake2s);
  }
  if (sha256 != nullptr) {
    if (IsZero<32>(sha256)) status = kHashMissing;
    else services.SetFileRecordAuxHash(record, sha256);
  }
  return status;
}

bool COperationInfoBase::StoreFileMd5(const uint8_t md5[16]) {
  if (m_objectRecord == nullptr || m_event == nullptr) return false;
  FileUid uid{};
  // The file's uid is computed again from the current file, and it must match the key the record
  // holds.
  if (ComputeFileUid(m_event->GetUserToken(), m_event->GetTargetPath(), uid) != 0) return false;
  std::array<uint8_t, 16> key{};
  // Each uid word gives its four lowest bytes, low byte first, in word order. For example, a word
  // 0x04030201 gives 01 02 03 04.
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  OperationServices& services = TheOperationServices();
  if (key != services.FileRecordKey(m_objectRecord)) {
    // The file changed since the record was made: the record must not be
    // written back with this operation's view of it.
    m_fileChanged = 1;
    return false;
  }
  const bool stored = services.SetFileRecordMd5(m_objectRecord, md5);
  // The cached object MD5 text is dropped, so the next GetObjectMd5Text builds it again from the
  // new hash.
  if (stored) m_objectMd5TextMade = 0;
  return stored;
}

std::u16string_view COperationInfoBase::GetProcessMd5Text() {
  // The digits are built once. Later calls return a view of the cached digits, even if the
  // record's hash changes afterwards.
  if (m_processMd5TextMade != 0) return Md5View(m_processMd5Text);
  if (m_processRecord == nullptr) ResolveProcessRecord();
  // A failed resolution leaves the record null. EnsureRecordHashes then returns kFailed, and
  // WriteMd5Digits writes all zeros.
  EnsureRecordHashes(m_event != nullptr ? m_event->GetImagePath() : EmptyEventText(), m_processRecord, false, false);
  WriteMd5Digits(m_processRecord, m_processMd5Text);
  m_processMd5TextMade = 1;
  return Md5View(m_processMd5Text);
}

std::u16string_view COperationInfoBase::GetObjectMd5Text() {
  if (m_objectMd5TextMade != 0) return Md5View(m_objectMd5Text);
  const int32_t kind = static_cast<int32_t>(GetKind());
  // Hashless kinds get zeros without resolving any record, and the result is cached like a real
  // hash.
  if (IsHashlessKind(kind)) {
    WriteMd5Digits(nullptr, m_objectMd5Text);
    m_objectMd5TextMade = 1;
    return Md5View(m_objectMd5Text);
  }
  EnsureObjectHashes(false);
  // The same own-record rule as in EnsureObjectHashes, so the digits come from the record that was
  // just hashed.
  FileRecord* source = m_ownRecord != nullptr && OwnRecordStandsForObject(*this) ? m_ownRecord : m_objectRecord;
  WriteMd5Digits(source, m_objectMd5Text);
  m_objectMd5TextMade = 1;
  return Md5View(m_objectMd5Text);
}

const std::u16string& COperationInfoBase::GetObjectBlake2Text() {
  // An empty text means it has not been built yet.
  if (!m_objectBlake2sText.empty()) return m_objectBlake2sText;
  if (IsHashlessKind(static_cast<int32_t>(GetKind()))) {
    m_objectBlake2sText = ZeroHash32Text();
    return m_objectBlake2sText;
  }
  EnsureObjectHashes(false);
  // Here the own record is chosen by m_preferOwnRecord, not by OwnRecordStandsForObject as for the
  // MD5 text.
  FileRecord* source = m_ownRecord != nullptr && m_preferOwnRecord != 0 ? m_ownRecord : m_objectRecord;
  m_objectBlake2sText =
      source != nullptr ? Sha256ToHexW(TheOperationServices().FileRecordBlake2(source)) : ZeroHash32Text();
  return m_objectBlake2sText;
}

const std::u16string& COperationInfoBase::GetObjectSha256TextChecked() {
  // A cached all-zero text is built again on each call, so a hash computed later replaces the
  // zeros. Any other cached text is returned as it is.
  if (!m_objectSha256Text.empty() && m_objectSha256Text != ZeroHash32Text()) return m_objectSha256Text;
  if (IsHashlessKind(static_cast<int32_t>(GetKind()))) {
    m_objectSha256Text = ZeroHash32Text();
    return m_objectSha256Text;
  }
  // force lets a missing SHA-256 alone trigger a computation from the file.
  EnsureObjectHashes(true);
  FileRecord* source = m_ownRecord != nullptr && m_preferOwnRecord != 0 ? m_ownRecord : m_objectRecord;
  m_objectSha256Text =
      source != nullptr ? Sha256ToHexW(TheOperationServices().FileRecordSha256(source)) : ZeroHash32Text();
  return m_objectSha256Text;
}

void COperationInfoBase::FillRecordFromAnalysis(const FileKnowledgeRecord& answer, FileRecord* record,
                                                uint32_t /*status*/, std::u16string_view path) {
  // Nothing is set for a null record, not even the extra code or the answer code.
  if (record == nullptr) return;
  OperationServices& services = TheOperationServices();
  // The answer's cloud result code is its extra code; its cloud value is
  // the answer code the operation keeps when it is not 0.
  SetExtraCode(answer.cloudResultCode);
  // A zero cloud time leaves any earlier answer code in place.
  if (answer.cloudCommTime != 0) m_answerCode = answer.cloudCommTime;

  MergeRecordUpdate(answer, record);
  // The status is decided with the process record as context. That record may still be null, since
  // resolving the object record does not resolve it.
  const uint32_t decided = DecideFileRecordStatus(path, record, m_processRecord);
  // indexedResult becomes answer mode 1, which matters only in the configured-process branch of
  // ApplyRecordStatus.
  ApplyRecordStatus(decided, services.FileRecordStatus(record), record, answer.indexedResult ? 1 : 0);

  const uint32_t kind = GetKind();
  // Created or modified executables get the current time whenever it differs. Other kinds keep a
  // stored time, and take the file's latest time only when none is stored and one is found.
  if (kind == kOperationTypePeCreated || kind == kOperationTypePeModified) {
    const uint64_t now = Os::CurrentClock().SystemFileTime();
    if (services.FileRecordFileTime(record) != now) services.SetFileRecordFileTime(record, now);
  } else if (services.FileRecordFileTime(record) == 0) {
    const uint64_t latest = GetFileLatestTime(path, m_event != nullptr ? m_event->GetUserToken() : nullptr);
    if (latest != 0) services.SetFileRecordFileTime(record, latest);
  }

  // The publisher text is always overwritten. Hashes are overwritten only when the answer's hash
  // is non-zero, so ResolveFileRecord then computes from the file only the ones still missing.
  services.SetFileRecordShortText(record, answer.publisher);
  if (!IsZero(answer.md5)) services.SetFileRecordMd5(record, answer.md5.data());
  if (!IsZero(answer.blake2s)) services.SetFileRecordBlake2(record, answer.blake2s.data());
  if (!IsZero(answer.sha256)) services.SetFileRecordAuxHash(record, answer.sha256.data());
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceFilled,
                           "filled from the host: path {} md5 {} blake2s {} sha256 {}",
                           m_event != nullptr ? m_event->GetTargetPath() : std::u16string(),
                           Md5ToHexW(services.FileRecordMd5(record)), Sha256ToHexW(services.FileRecordBlake2(record)),
                           Sha256ToHexW(services.FileRecordSha256(record)));
}

void COperationInfoBase::ApplyRecordStatus(uint32_t newStatus, uint32_t oldStatus, FileRecord* record,
                                           uint32_t answerMode) {
  if (record == nullptr) return;
  OperationServices& services = TheOperationServices();
  const uint32_t kind = GetKind();
  // For a created or modified executable that reaches the final status, EnsureHashState is called
  // with the record's MD5.
  const auto recordFinalMd5 = [&] {
    if ((kind == kOperationTypePeCreated || kind == kOperationTypePeModified) && newStatus == kStatusFinal) {
      services.EnsureHashState(services.FileRecordMd5(record).data());
    }
  };
  // A changed status is applied unless the old status was held. A record that is already final, or
  // already at the new status, is not rewritten. Setting final also sets kStatusFinalFlag, if it
  // is not set yet.
  if (newStatus != oldStatus && oldStatus != kStatusHeld) {
    recordFinalMd5();
    const uint32_t current = services.FileRecordStatus(record);
    if (current != newStatus && current != kStatusFinal) {
      services.SetFileRecordStatus(record, newStatus);
      if (newStatus == kStatusFinal && (services.FileRecordFlags(record) & kStatusFinalFlag) == 0) {
        services.SetFileRecordFlagBits(record, kStatusFinalFlag);
      }
    }
    return;
  }
  // This is reached only when the status is unchanged or the old one was held. With a change, this
  // branch therefore means held to configured process, for an indexed answer (mode 1) only. A
  // final record keeps its status.
  if (newStatus != oldStatus && newStatus == kStatusConfiguredProcess && answerMode == 1) {
    const uint32_t current = services.FileRecordStatus(record);
    if (current != kStatusConfiguredProcess && current != kStatusFinal) services.SetFileRecordStatus(record, newStatus);
    return;
  }
  // Every other case, including an unchanged status, still runs the final-status MD5 step.
  recordFinalMd5();
}

// Free-function forms of the resolvers, for callers that hold only the operation.
uint32_t ResolveProcessRecord(COperationInfoBase& operation) { return operation.ResolveProcessRecord(); }

uint32_t ResolveObjectRecord(COperationInfoBase& operation) { return operation.ResolveObjectRecord(); }

}  // namespace Vexo::Controller
