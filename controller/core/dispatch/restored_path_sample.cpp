/*
 * OnRestoredPathSample builds one ProcessLogRecord from an action-result notification. It takes
 * the action value, detection, classification, malware class and hashes, then optionally the
 * discard block when the protection setting allows it. It adds remote details from related history
 * items and the parent id with a canonical path. The process-state table then fills the record or
 * moves the blame to the parent, and the history fills any still-missing acting process. Finally
 * it writes the line and asks the log sink to deliver it. RefreshFileRecordFromHistory is that
 * history step, and BuildOperationInfoBlob separately serialises a time stamp and submits it with
 * a host analysis request.
 */
#include "controller/core/dispatch/restored_path_sample.h"

#include <algorithm>
#include <array>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "controller/core/records/cached_file_hashes.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/dispatch/data_control_handlers.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/dispatch/restored_sample_reattribution.h"
#include "controller/events/event_base.h"
#include "controller/events/event_services.h"
#include "controller/events/notification_reads.h"
#include "controller/events/typed_value_read.h"
#include "controller/log/analysis_hash_line.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_records.h"
#include "controller/log/process_record_line.h"
#include "controller/log/remote_action_lines.h"
#include "controller/operations/operation_av.h"
#include "controller/operations/operation_file_list.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/config/classification_codes.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/system/process_user_cache.h"
#include "controller/util/text/address_bytes_text.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_access.h"
#include "managers/derived_config.h"
#include "hostapi/notification.h"
#include "platform/maker/kvlutil/kmj_info.h"
#include "platform/maker/kvxolag/kvxolag.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// Configuration id read with GetConfigBoolOr (default false); only while it is on is the
// information-discard block read and logged.
constexpr uint32_t kRestoredItemProtection = 0x01012011;
// Action value for a done value missing from kRestoredActionRows; such a result writes the
// "Undefined Action" text line instead of a record line.
constexpr int32_t kRestoredActionUndefined = 26;
// Action value forced for every remediation result, whatever the done value was.
constexpr int32_t kRestoredActionRemediated = 37;
// Only this done value reads "SAMPLE_NOTIFICATION_RESTOREDPATH" into the record's alternate path.
constexpr uint32_t kRestoredDoneRestored = 15;
// Only this done value writes the analysis hash line of the discard block.
constexpr uint32_t kRestoredDoneDiscarded = 12;
// Done values that never refresh the controller's last state-update time, even for a malware class
// listed in kRestoredBadClasses.
constexpr uint32_t kRestoredDoneWithoutStateTime[] = {9, 15};
// Malware classes that refresh the last state-update time, unless the done value is listed in
// kRestoredDoneWithoutStateTime or the result is a remediation.
constexpr uint8_t kRestoredBadClasses[] = {2, 3, 6, 7};
// Detections whose results are not written at all.
constexpr uint32_t kRestoredSilentDetections[] = {0x01EC0CAD, 0x02948075, 0x0294C66D};
// Upper bound on the undefined-action text; longer text is cut to this many characters before it
// is written.
constexpr size_t kRestoredUndefinedTextLimit = 100;
// Returned by RefreshFileRecordFromHistory when no acting-process image path could be found;
// negative when read as int32_t.
constexpr uint32_t kRestoredNothingKnown = 0x80000000;
// Status kept when no analysis service is available; as int32_t it is negative, so
// BuildOperationInfoBlob then returns false.
constexpr uint32_t kRestoredNoService = 0x80000104;
constexpr uint16_t kInfoBlobVersion = 1;
constexpr uint16_t kInfoBlobKind = 1;
// Trace ids of the action-result message and the information-block message.
constexpr uint32_t kTraceRestoredSample = 175;
constexpr uint32_t kTraceInfoBlob = 176;

// One mapping from an "ACTION_RESULT_DONE" value to the line's action value;
// RestoredSampleActionValue scans the rows in order and takes the first match.
struct RestoredActionRow {
  uint32_t done;
  int32_t action;
};
// Several done values share one action value. For example 11 and 12 both give 7, and 16 and 17
// both give 1; done 15 gives 10.
constexpr RestoredActionRow kRestoredActionRows[] = {
    {2, 5}, {3, 6}, {4, 11}, {11, 7}, {12, 7}, {15, 10}, {16, 1}, {17, 1}, {18, 13},
};

// Linear search of a small fixed array; used for the silent detections, bad classes and done
// values.
template <typename Value, size_t N>
bool RestoredIsListed(const Value (&list)[N], Value value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// An all-zero hash marks one that was never read or never computed, because every hash buffer here
// starts zero-initialised.
template <size_t N>
bool RestoredAllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// The process history behind the controller library's shared service pointer, handed to every
// history query in this file.
ProcessHistoryService* RestoredHistory() {
  return static_cast<ProcessHistoryService*>(ControllerLibrary().processHistory.service.get());
}

// The record's sides as the process-state table's item, and back.
RestoredSampleItem RestoredItemOf(const ProcessLogRecord& record) {
  RestoredSampleItem item;
  // The process side takes no state from the record (its last member is 0), and its key is the
  // acting process id.
  item.process = {record.processMd5,
                  record.processBlake2s,
                  record.processSha256,
                  record.processPath,
                  record.processFlags,
                  record.processId,
                  0};
  // The object side is keyed by the object's process uid and carries the record's malware state.
  item.object = {record.objectMd5,   record.objectBlake2s,    record.objectSha256, record.objectPath,
                 record.objectFlags, record.objectProcessUid, record.state};
  // The object size travels as fileSize; when a discard block was read, it holds that block's key.
  item.fileSize = record.objectSize;
  item.value = record.objectFileTime;
  item.classification = static_cast<uint32_t>(record.classification);
  item.resultCode = static_cast<uint32_t>(record.resultCode);
  item.detectionCode = record.detectionCode;
  item.user = record.user;
  item.commandLine = record.commandLine;
  item.narrowText = record.narrowText;
  return item;
}

// Copies back only the fields that RestoredItemOf put into the item, and the process side's state
// is dropped. The alternate path, remote fields, discard text and history text keep the values
// already in the record.
void RestoredTakeItem(ProcessLogRecord& record, const RestoredSampleItem& item) {
  record.processMd5 = item.process.md5Text;
  record.processBlake2s = item.process.blake2sText;
  record.processSha256 = item.process.sha256Text;
  record.processPath = item.process.path;
  record.processFlags = item.process.flags;
  record.processId = item.process.key;
  record.objectMd5 = item.object.md5Text;
  record.objectBlake2s = item.object.blake2sText;
  record.objectSha256 = item.object.sha256Text;
  record.objectPath = item.object.path;
  record.objectFlags = item.object.flags;
  record.state = item.object.state;
  record.objectSize = item.fileSize;
  record.objectFileTime = item.value;
  record.classification = static_cast<int32_t>(item.classification);
  record.resultCode = static_cast<int32_t>(item.resultCode);
  record.detectionCode = item.detectionCode;
  record.user = item.user;
  record.commandLine = item.commandLine;
  record.narrowText = item.narrowText;
}

// A hash value of exactly N bytes (its text, and its bytes into `bytes`).
template <size_t N>
std::u16string RestoredHashText(HostNotification* notification, const char16_t* name,
                                std::array<uint8_t, N>* bytes = nullptr) {
  // On a failed or wrong-sized read the result is empty text and `bytes` is left as the caller set
  // it. The caller's zero MD5 buffer therefore stays all-zero and skips the history lookup.
  std::array<uint8_t, N> value{};
  if (!ReadFixedExact(notification, name, value)) return {};
  if (bytes != nullptr) *bytes = value;
  // N is 16 for MD5 and 32 for BLAKE2s and SHA-256; any 32-byte value is formatted by the same hex
  // routine.
  if constexpr (N == 16) {
    return Md5ToHexW(std::span<const uint8_t, 16>(value));
  } else {
    return Sha256ToHexW(std::span<const uint8_t, 32>(value));
  }
}

// The 40-byte information-discard block, when the notification carries one
// of exactly that size as a byte block.
bool RestoredReadDiscardBlock(HostNotification* notification, std::array<uint8_t, kSampleDiscardRecordSize>& out) {
  const std::optional<TypedValue> value = ReadTypedValue(notification, u"SAMPLE_NOTIFICATION_INFODISCARD");
  // A missing value, another value type, or any size other than kSampleDiscardRecordSize leaves
  // `out` untouched and returns false.
  if (!value || value->type != kHostValueBytes || value->bytes.size() != out.size()) return false;
  std::copy(value->bytes.begin(), value->bytes.end(), out.begin());
  return true;
}

// The object path as the controller keeps it, under the parent process's
// user, and the file's latest time.
void RestoredTakePath(ProcessLogRecord& record, const std::u16string& path) {
  EventServices& services = TheEventServices();
  // The acting process's entry supplies the user token used for canonicalisation and the file
  // time. It is read from record.processId, so the parent id must already be set.
  ProcessUserEntry* entry = services.AcquireProcessInfo(record.processId);
  const Os::HANDLE token = entry != nullptr ? entry->token : nullptr;
  CCanonizer* canonizer = TheCanonizer();
  std::u16string normalised = canonizer != nullptr ? canonizer->Canonicalize(path, token) : std::u16string();
  // With no canonicalizer, or when it returns empty text, the raw notification path is kept.
  if (normalised.empty()) {
    record.objectPath = path;
  } else {
    record.objectPath = std::move(normalised);
  }
  // The file time is taken from the raw path, not from the canonical one.
  record.objectFileTime = GetFileLatestTime(path, token);
  // The entry is released only when one was acquired, pairing each AcquireProcessInfo.
  if (entry != nullptr) services.ReleaseProcessInfo(entry);
}

void RestoredWriteUndefined(COrlendaLog& log, uint32_t done) {
  std::string text = "Undefined Action. Action Done: " + std::to_string(done);
  // The text is cut to kRestoredUndefinedTextLimit characters before it is written as a wrapped
  // event line.
  if (text.size() > kRestoredUndefinedTextLimit) text.resize(kRestoredUndefinedTextLimit);
  log.WriteWrappedLine(kRecordTypeEvent, kLineKindText, text, 0);
}

}  // namespace

// For example, done 3 gives 6, while done 5 matches no row and gives 26.
int32_t RestoredSampleActionValue(uint32_t done) {
  for (const RestoredActionRow& row : kRestoredActionRows) {
    if (row.done == done) return row.action;
  }
  return kRestoredActionUndefined;
}

void OnRestoredPathSample(COrlendaController& controller, HostNotification* notification, uint32_t done, uint32_t code,
                          bool remediated) {
  // Without a notification nothing is traced or written.
  if (notification == nullptr) return;
  ProcessLogRecord record;
  // This first action value can be replaced by the state table's item (re-attribution sets 1) or
  // by the remediation value 37.
  record.resultCode = RestoredSampleActionValue(done);
  if (done == kRestoredDoneRestored)
    record.alternatePath = ReadNonEmptyText(notification, u"SAMPLE_NOTIFICATION_RESTOREDPATH");

  uint32_t detection = 0;
  // A missing detection id leaves `detection` at 0. A listed id returns at once, before any trace
  // or line is written.
  if (ReadFixedExact(notification, u"DetectionID", detection)) {
    if (RestoredIsListed(kRestoredSilentDetections, detection)) return;
    record.detectionCode = detection;
  }
  uint32_t finalTech = 0;
  if (ReadFixedExact(notification, u"ANALYSIS_RESULT_FINALTECH", finalTech)) {
    record.classification = static_cast<int32_t>(MapClassificationCode(finalTech));
  }
  uint8_t malwareClass = 0;
  // ReadMalwareClass returns 0 on success. Otherwise malwareClass stays 0, which is not a bad
  // class, so the state time is not touched.
  if (ReadMalwareClass(notification, malwareClass) == 0) record.state = malwareClass;
  std::array<uint8_t, 16> md5{};
  record.objectMd5 = RestoredHashText<16>(notification, u"Md5", &md5);
  record.objectBlake2s = RestoredHashText<32>(notification, u"BLAKE2S");
  record.objectSha256 = RestoredHashText<32>(notification, u"SHA256");
  const uint64_t eventId = notification->GetEventId();
  COrlendaLog* log = TheLogObject();

  // An MD5 that was not read gives empty text, which never equals the upload marker. The marker
  // comparison is made on the upper-cased text.
  if (GetConfigBoolOr(kRestoredItemProtection, false) && !UseNotificationAnalysisProfile(notification, true) &&
      ToUpperW(record.objectMd5) != kUploadMarkerMd5) {
    std::array<uint8_t, kSampleDiscardRecordSize> discard{};
    if (RestoredReadDiscardBlock(notification, discard)) {
      if (done == kRestoredDoneDiscarded && log != nullptr) {
        WriteAnalysisHashLine(*log, discard, record.classification, detection, eventId);
      }
      uint64_t key = 0;
      // Bytes 8 to 15 of the block are read little-endian. For example, bytes 01 02 00 00 00 00 00
      // 00 give the key 0x0201, which becomes the object size.
      for (size_t index = 0; index < 8; ++index) key |= static_cast<uint64_t>(discard[8 + index]) << (8 * index);
      record.objectSize = key;
      record.discardText = InfoDiscardRecordText(discard);
    }
  }

  ProcessHistoryService* history = RestoredHistory();
  // Related history items are looked up only for a read MD5. The last item's address wins, while
  // host and user change only for non-empty texts, and the address length is capped at 16 bytes.
  if (!RestoredAllZero(md5)) {
    std::vector<HistoryRecordItem> related;
    HistoryCollectRelated(history, md5.data(), related);
    for (const HistoryRecordItem& item : related) {
      record.remoteAddress = FormatAddressBytes(item.hash.data(), std::min<uint32_t>(item.detailValue, 16));
      if (!item.textC.empty()) record.remoteHost = item.textC;
      if (!item.textD.empty()) record.remoteUser = item.textD;
    }
  }

  uint32_t parent = 0;
  // The parent pid becomes the acting process id before RestoredTakePath, which reads that id for
  // the user token.
  if (ReadFixedExact(notification, u"ParentProcessPID", parent)) record.processId = parent;
  if (const std::u16string path = ReadNonEmptyText(notification, u"Path"); !path.empty())
    RestoredTakePath(record, path);

  // What the controller answered for this path completes the record; an
  // answer that blamed the acting process moves the blame to its parent.
  RestoredSampleItem item = RestoredItemOf(record);
  // The table either fills the tracked item from the file list or re-attributes it to the parent
  // through the history. The item, now completed, is then copied back into the record.
  TheProcessStateTable().RefreshFromOperation(
      item, [](RestoredSampleItem& tracked) { FillStateRecordFromFileList(tracked); },
      [history](RestoredSampleItem& moved) {
        ReattributeToParent(history, ControllerLibrary().recordTables.get(), moved);
      });
  RestoredTakeItem(record, item);
  // When neither the table nor the notification gave an acting process, the history's first user
  // of the object path is taken.
  if (record.processPath.empty()) RefreshFileRecordFromHistory(record);

  if (!record.processPath.empty()) {
    std::list<std::u16string> recent;
    HistoryCollectLastMinute(history, record.processPath.c_str(), recent);
    for (const std::u16string& text : recent) {
      // Texts containing '*' are skipped so that '*' stays an unambiguous separator. For example,
      // "a", "b*c" and "d" join to "a*d".
      if (text.find(u'*') != std::u16string::npos) continue;
      if (!record.historyText.empty()) record.historyText.push_back(u'*');
      record.historyText += text;
    }
  }

  if (remediated) {
    record.resultCode = kRestoredActionRemediated;
  } else {
    // With malware class 2 and done 9 the time is not refreshed, because 9 is listed in
    // kRestoredDoneWithoutStateTime.
    if (RestoredIsListed(kRestoredBadClasses, malwareClass) && !RestoredIsListed(kRestoredDoneWithoutStateTime, done)) {
      controller.SetLastStateUpdateTime(Os::SystemUnixTime());
    }
    // The check reads the action value after the state table's copy-back, so a re-attributed item
    // (action 1) is never treated as undefined here.
    if (record.resultCode == kRestoredActionUndefined) {
      if (log != nullptr) RestoredWriteUndefined(*log, done);
      return;
    }
  }
  CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kTraceRestoredSample,
                      "action result {} (done {}) on {}: action {}", Os::Hex(code), done, record.objectPath,
                      record.resultCode);
  // Without a log object the trace is still written, but no line is.
  if (log == nullptr) return;
  WriteProcessRecordLine(*log, record, eventId);
  // Delivery is asked for only when the sink exists and exposes a delivery callback.
  if (AgentLogInterface* sink = log->LogSink(); sink != nullptr && sink->RequestDelivery != nullptr) {
    sink->RequestDelivery(kRecordTypeEvent);
  }
}

int32_t RefreshFileRecordFromHistory(ProcessLogRecord& record) {
  ProcessHistoryService* history = RestoredHistory();
  if (!record.objectPath.empty()) {
    const VexoPtr<HostHistoryObject> object = HistoryGetObject(history, record.objectPath.c_str());
    // Only the object's first history entry is used.
    const HostHistoryEntry* entry = object != nullptr && object->GetEntryCount() != 0 ? object->GetEntry(0) : nullptr;
    if (entry != nullptr) {
      // The entry names the process that used the file: it becomes the
      // record's acting process.
      const VexoPtr<HostProcessObject> process = HistoryGetProcess(history, entry->id);
      const char16_t* image = process != nullptr ? process->GetImagePath() : nullptr;
      // An unknown process leaves the path empty but still sets the id, and the function then
      // returns kRestoredNothingKnown.
      record.processPath = image != nullptr ? std::u16string(image) : std::u16string();
      record.processId = entry->id;
    }
  }
  if (record.processPath.empty()) return static_cast<int32_t>(kRestoredNothingKnown);

  FileUid uid{};
  // When the image's uid cannot be computed, the function returns 0 with the path set but the
  // hashes and flags unchanged.
  if (ComputeFileUid(nullptr, record.processPath, uid) != 0) return 0;
  std::array<uint8_t, 16> key{};
  for (size_t word = 0; word < uid.size(); ++word) {
    // Each uid word is stored low byte first at four times its index; for example, word 1 fills
    // key bytes 4 to 7.
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  OperationServices& services = TheOperationServices();
  FileRecord* file = nullptr;
  uint8_t found = 0;
  // A failed lookup returns 0 with the process hashes left as they were.
  if (services.FindOrCreateFileRecord(key, &file, 0, &found) < 0 || file == nullptr) return 0;
  std::array<uint8_t, 16> md5 = services.FileRecordMd5(file);
  std::array<uint8_t, 32> blake2s = services.FileRecordBlake2(file);
  std::array<uint8_t, 32> sha256 = services.FileRecordSha256(file);
  const bool needMd5 = RestoredAllZero(md5);
  const bool needBlake2s = RestoredAllZero(blake2s);
  const bool needSha256 = RestoredAllZero(sha256);
  bool modified = false;
  // Only the missing hashes are computed, because a null buffer tells ComputeFileHashes to skip
  // that one.
  if (needMd5 || needBlake2s || needSha256) {
    ComputeFileHashes(ControllerLibrary().recordTables.get(), record.processPath, needMd5 ? md5.data() : nullptr,
                      needBlake2s ? blake2s.data() : nullptr, needSha256 ? sha256.data() : nullptr, nullptr, false);
    // The MD5 setter's result decides whether the record counts as modified, while a stored
    // BLAKE2s or SHA-256 always marks it modified.
    if (needMd5 && !RestoredAllZero(md5)) modified = services.SetFileRecordMd5(file, md5.data()) || modified;
    if (needBlake2s && !RestoredAllZero(blake2s)) {
      services.SetFileRecordBlake2(file, blake2s.data());
      modified = true;
    }
    if (needSha256 && !RestoredAllZero(sha256)) {
      services.SetFileRecordAuxHash(file, sha256.data());
      modified = true;
    }
  }
  // A hash still all-zero after computing is formatted as zero hex text, not as empty text.
  record.processMd5 = Md5ToHexW(md5);
  record.processBlake2s = Sha256ToHexW(blake2s);
  record.processSha256 = Sha256ToHexW(sha256);
  record.processFlags = services.FileRecordFlags(file);
  // The record is released as modified only when a hash was stored in it.
  services.ReleaseFileRecord(file, modified ? kRecordModified : kRecordUnchanged);
  return 0;
}

bool BuildOperationInfoBlob(const SharedAnalysisServiceHolder& holder, COperationInfoBase& operation, uint64_t time,
                            const char16_t* path) {
  // A time of 0 or of all ones serialises no item.
  const bool stamped = time != 0 && time != ~uint64_t{0};
  KMJInfo info{};
  info.version = kInfoBlobVersion;
  info.kind = kInfoBlobKind;
  info.itemCount = stamped ? 1 : 0;
  // The item points at the parameter `time`, which stays valid through the serialisation below.
  info.items = stamped ? &time : nullptr;
  std::vector<uint8_t> serialised;
  // A serialisation failure returns false before any request or trace.
  if (SerializeKMJInfo(&info, serialised) != 0) return false;
  uint32_t status = kRestoredNoService;
  if (holder != nullptr && holder->IsAvailable() && holder->Service() != nullptr) {
    CEventBase* event = operation.GetEvent();
    const Os::HANDLE token = event != nullptr ? event->GetUserToken() : nullptr;
    // The token's handle value is passed as its low 32 bits.
    status = RequestAnalysisWithInfo(holder, path, 0, serialised.data(), static_cast<uint32_t>(serialised.size()),
                                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(token)));
  }
  CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kTraceInfoBlob, "information block for {}: {}",
                      path != nullptr ? std::u16string(path) : std::u16string(), Os::Hex(status));
  // Statuses are signed results: any non-negative status counts as taken, and kRestoredNoService
  // counts as refused.
  return static_cast<int32_t>(status) >= 0;
}

}  // namespace Vexo::Controller
