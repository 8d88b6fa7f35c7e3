// How a path becomes a file record (through the file's fingerprint, or the
// fingerprint remembered for a path that can no longer be read), what a
// lookup notes about a file met for the first time, how a path becomes a
// data-control record, and which kinds have an object or a process record.
#include "controller/operations/file_record_lookups.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "controller/events/event_base.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/host_analysis_requests.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {
namespace {

constexpr uint64_t kSystemProcessKey = 4;
constexpr uint32_t kStatusFinal = 4;
constexpr uint32_t kStatusConfiguredProcess = 3;
constexpr uint32_t kHashStateFinalFlag = 0x10000000;

constexpr uint32_t kObjectRecordKinds[] = {0,  1,  2,  3,  4,  5,  6,  7,  17, 18, 22, 31,
                                           39, 43, 45, 54, 61, 64, 71, 72, 76, 80, 81};
static_assert(std::size(kObjectRecordKinds) == 23);

constexpr uint32_t kProcessRecordKinds[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  11,  12, 13, 14,
                                            16, 17, 18, 19, 22, 24, 26, 31, 33, 36,  37,  38,  39, 41, 43,
                                            45, 47, 48, 49, 50, 51, 53, 54, 61, 64,  65,  66,  67, 68, 69,
                                            70, 72, 73, 76, 89, 90, 95, 96, 97, 204, 206, 209, 211};
static_assert(std::size(kProcessRecordKinds) == 58);

// Whether a kind is listed, read from a table of every kind up to the last
// listed one, made once from the list.
class KindSet {
 public:
  static constexpr uint32_t kLast = 211;
  template <size_t N>
  explicit constexpr KindSet(const uint32_t (&kinds)[N]) {
    for (const uint32_t kind : kinds) m_listed[kind] = true;
  }
  bool Has(uint32_t kind) const { return kind <= kLast && m_listed[kind]; }

 private:
  std::array<bool, kLast + 1> m_listed{};
};
static_assert(std::end(kObjectRecordKinds)[-1] <= KindSet::kLast &&
              std::end(kProcessRecordKinds)[-1] <= KindSet::kLast);
constexpr KindSet kObjectRecordKindSet(kObjectRecordKinds);
constexpr KindSet kProcessRecordKindSet(kProcessRecordKinds);

// The words little-endian, one after the other (their memory order on a
// little-endian machine).
std::array<uint8_t, 16> UidBytes(const FileUid& uid) {
  std::array<uint8_t, 16> key{};
  static_assert(sizeof(uid) == sizeof(key));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(key.data(), uid.data(), key.size());
  } else {
    for (size_t word = 0; word < uid.size(); ++word) {
      for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
    }
  }
  return key;
}

bool IsAllZero(const std::array<uint8_t, 16>& bytes) { return bytes == std::array<uint8_t, 16>{}; }

std::string Md5Text(FileRecord* record, const char* absent) {
  if (record == nullptr) return absent;
  return Md5ToHexA(TheOperationServices().FileRecordMd5(record));
}

}  // namespace

bool COperationInfoBase::HasObjectRecordKind() const { return kObjectRecordKindSet.Has(GetKind()); }

bool COperationInfoBase::HasProcessRecordKind() const { return kProcessRecordKindSet.Has(GetKind()); }

uint32_t COperationInfoBase::FindFileRecordForPath(std::u16string_view path, FileRecord** record, uint8_t* found,
                                                   uint8_t existingOnly) {
  OperationServices& services = TheOperationServices();
  uint8_t foundByte = 0;
  *record = nullptr;
  if (found != nullptr) *found = 0;
  const uint32_t kind = GetKind();
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceLookup,
                           "lookup: kind {} path {}", kind, path);

  // The fingerprint, read with the acting process's user token. While the
  // operation is acted on, the target's entry also gives its file size (read
  // with the same token from the same entry), which the operation's line
  // asks for right after: one directory read serves both.
  FileUid uid{};
  FileDirectoryInfo entry;
  uint32_t status = ComputeFileUid(m_event != nullptr ? m_event->GetUserToken() : nullptr, path, uid, entry);
  if (status == 0 && m_acting != 0 && m_fileSizeComputed == 0 && m_event != nullptr &&
      path == std::u16string_view(m_event->GetTargetPath())) {
    m_fileSize = uint64_t{entry.sizeHigh} << 32 | entry.sizeLow;
    m_fileSizeComputed = 1;
  }
  std::array<uint8_t, 16> key = UidBytes(uid);
  const bool unreadable = status == VEXO_E_NO_ENTRY || (static_cast<int32_t>(status) >= 0 && IsAllZero(key));
  const bool systemProcess = m_event != nullptr && (m_event->GetTargetProcessKey() == kSystemProcessKey ||
                                                    m_event->GetProcessKey() == kSystemProcessKey);
  if (unreadable && TheIdValueMap() != nullptr && !path.empty() && !systemProcess) {
    // A file that is gone is found by the fingerprint it had.
    FileFingerprint remembered{};
    status = TheIdValueMap()->Get(HashPathKey(path), remembered);
    if (status == 0) key = remembered;
  } else if (unreadable && static_cast<int32_t>(status) >= 0) {
    status = VEXO_E_NO_ENTRY;
  }
  if (static_cast<int32_t>(status) < 0) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceLookupFailed,
                             "lookup: no fingerprint: status {} kind {} path {}", Os::Hex(status), kind, path);
    return status;
  }

  status = static_cast<uint32_t>(services.FindOrCreateFileRecord(key, record, existingOnly, &foundByte));
  if (found != nullptr) *found = foundByte;
  // The MD5 text is made only when the message is wanted.
  if (OperationTrace().IsEnabled(kOperationTraceRecords, Os::kTraceLevelVerbose)) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceLookup,
                             "lookup: found {} class {} state {} path {} md5 {}", foundByte,
                             *record != nullptr ? services.FileRecordClass(*record) : 0,
                             *record != nullptr ? services.FileRecordState(*record) : 0, path,
                             foundByte != 0 ? Md5Text(*record, "EMPTY") : std::string("EMPTY"));
  }
  if (static_cast<int32_t>(status) < 0 || *record == nullptr) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceLookupFailed,
                             "lookup: failed: status {} path {}", Os::Hex(status), path);
    return static_cast<int32_t>(status) < 0 ? status : 0x80000000;
  }

  if (foundByte == 0) {
    // A file met for the first time: who wrote it, by the process history.
    if (m_event != nullptr && kind != kOperationTypePeCreated &&
        ProcessLocale::CompareNoCase(path, m_event->GetTargetPath()) == 0 && services.ProcessHistoryAvailable()) {
      m_historyAsked = 1;
      std::u16string writerImage;
      if (!services.PathHistoryWriter(m_event->GetTargetPath(), m_event->GetTargetPath(), writerImage)) {
        m_noHistory = 1;
      } else if (IsConfiguredProcessName(writerImage) &&
                 ProcessLocale::CompareNoCase(FileNameOfPath(path), u"explorer.exe") != 0) {
        if (services.HashStatesAvailable()) {
          const std::array<uint8_t, 16> md5 = services.FileRecordMd5(*record);
          if (static_cast<int32_t>(services.SetHashStateWord(md5.data(), kStatusFinal)) < 0) {
            OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceStateFailed,
                                     "lookup: state of the new file not stored: path {}", path);
          }
          services.SetHashStateFlags(md5.data(), kHashStateFinalFlag, 0);
        }
        services.SetFileRecordStatus(*record, kStatusFinal);
        OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceNewFileWriter,
                                 "lookup: new file of a configured program: writer {} path {}", writerImage, path);
      }
    }
  } else if (const OperationServices::FileRecordLookupFacts facts = services.FileRecordFacts(*record);
             facts.status != kStatusConfiguredProcess && facts.state == 1 && IsConfiguredProcessName(path)) {
    services.SetFileRecordStatus(*record, kStatusConfiguredProcess);
  }
  // The flags are read only when the message is wanted.
  if (OperationTrace().IsEnabled(kOperationTraceRecords, Os::kTraceLevelVerbose)) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceLookupDone,
                             "lookup: done: path {} flags {}", path, Os::Hex(services.FileRecordFlags(*record)));
  }
  return status;
}

uint32_t FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** record, uint8_t* found,
                                      uint8_t existingOnly) {
  const int32_t status = TheOperationServices().FindDataControlRecordForPath(path, record, found, existingOnly);
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceDataControlLookup,
                           "data-control lookup: status {} key {} path {}", Os::Hex(static_cast<uint32_t>(status)),
                           Os::Hex(HashPathKey(path)), path);
  return static_cast<uint32_t>(status);
}

}  // namespace Vexo::Controller
