// Whether the file of an operation was written by a process that deep
// hardening distrusts (an image in a folder of its L1 list, or a tracked
// process): the cheap marks first, then the process history by the file's
// MD5 and by its path, repeated for a few seconds while the history may not
// have learnt of the write yet.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

constexpr uint64_t kTrackedWriteMark = 0x10;
// Object record flags: a poll runs for the file; a poll ended without an
// answer.
constexpr uint64_t kTrackedWritePolling = 0x100;
constexpr uint64_t kTrackedWritePollUnanswered = 0x4000000;
// Operation flag while this operation polls.
constexpr uint64_t kTrackedWriteOperationPolling = 0x100;
// Operation flag of a process creation rebuilt from the history.
constexpr uint64_t kTrackedWriteRebuiltOperation = 0x40000000;
constexpr uint32_t kTrackedWriteFlagsWordNoDll = 0x2;
constexpr uint32_t kTrackedWriteLineType = 0x666;

void TrackedWriteTrace(const char* text, uint32_t kind, std::u16string_view path) {
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceTrackedWriter,
                           "tracked writer: kind {}: {}: {}", kind, text, path);
}

bool TrackedWriteFolderListed(std::u16string_view path, const DeepHardeningConfig& config) {
  const size_t slash = path.find_last_of(u'\\');
  if (slash == std::u16string_view::npos) return false;
  const std::u16string_view folder = path.substr(0, slash + 1);
  return std::any_of(config.L1.begin(), config.L1.end(),
                     [&](const std::u16string& entry) { return EqualsNoCaseW(entry, folder); });
}

bool TrackedWriteWriterCounts(std::u16string_view image, uint64_t key) {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  if (config == nullptr) return false;
  return (!image.empty() && TrackedWriteFolderListed(image, *config)) || (key != 0 && config->IsTrackedProcess(key));
}

}  // namespace

bool COperationInfoBase::QueryPathHistory(std::u16string& writerImage, uint64_t& writerKey) {
  OperationServices& services = TheOperationServices();
  if (m_event == nullptr || !services.ProcessHistoryAvailable()) return false;
  return services.PathHistoryWriterProcess(m_event->GetTargetPath(), writerImage, writerKey);
}

bool COperationInfoBase::IsKnownTrackedWrite(std::u16string_view path) {
  OperationServices& services = TheOperationServices();
  PathRecord* record = nullptr;
  uint8_t found = 0;
  if (services.FindOrCreatePathRecordByText(path, &record, &found) >= 0 && record != nullptr) {
    if (found == 0 && m_event != nullptr) services.SetPathRecordNewFile(record, m_event->IsNewFile() ? 1 : 0);
    const bool marked = (services.PathRecordFlags(record) & kTrackedWriteMark) != 0;
    services.ReleasePathRecord(record, kRecordUnchanged);
    if (marked) {
      TrackedWriteTrace("the path is marked", GetKind(), path);
      return true;
    }
  }
  if (!services.HashStatesAvailable()) return false;
  FileRecord* chosen = m_ownRecord != nullptr && OwnRecordStandsForObject(*this) ? m_ownRecord : m_objectRecord;
  const std::array<uint8_t, 16> md5 = chosen != nullptr ? services.FileRecordMd5(chosen) : std::array<uint8_t, 16>{};
  return services.TestHashStateFlags(md5.data(), kTrackedWriteMark, 0) == 0;
}

bool COperationInfoBase::FindTrackedWriterByHash(std::u16string_view text, uint64_t processKey, uint64_t* writerKey) {
  OperationServices& services = TheOperationServices();
  FileRecord* chosen = m_ownRecord != nullptr && OwnRecordStandsForObject(*this) ? m_ownRecord : m_objectRecord;
  if (chosen == nullptr) return false;
  const std::array<uint8_t, 16> md5 = services.FileRecordMd5(chosen);
  if (std::all_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte == 0; })) return false;
  if (!services.ProcessHistoryAvailable()) return false;
  std::vector<std::pair<std::u16string, uint64_t>> writers;
  services.HistoryWritersOfHash(md5, writers);
  const auto writer = std::find_if(writers.begin(), writers.end(), [](const auto& candidate) {
    return TrackedWriteWriterCounts(candidate.first, candidate.second);
  });
  if (writer == writers.end()) return false;
  TrackedWriteTrace("written by", GetKind(), writer->first);
  if (writerKey != nullptr) *writerKey = writer->second;
  SetWriter(text, processKey);
  // The antivirus-operation line of the finding, once per operation.
  if (!IsWriterLineWritten()) {
    SetWriterLineWritten();
    services.WriteAvOperationLine(*this, kTrackedWriteLineType);
  }
  return true;
}

bool COperationInfoBase::FindTrackedWriterByPath(std::u16string& text, uint64_t& processKey) {
  if (text.empty() && TheOperationServices().ProcessHistoryAvailable()) QueryPathHistory(text, processKey);
  if (text.empty() || !TrackedWriteWriterCounts(text, processKey)) return false;
  TrackedWriteTrace("the path's writer", GetKind(), text);
  return true;
}

bool COperationInfoBase::IsPathMarkedTrackedWrite(uint64_t pathKey) {
  OperationServices& services = TheOperationServices();
  PathRecord* record = nullptr;
  if (services.FindExistingPathRecord(pathKey, &record) < 0 || record == nullptr) return false;
  const bool marked = (services.PathRecordFlags(record) & kTrackedWriteMark) != 0;
  services.ReleasePathRecord(record, kRecordUnchanged);
  return marked;
}

bool COperationInfoBase::IsImageInTrackedFolder(bool enabled) {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  if (!enabled || m_event == nullptr || config == nullptr ||
      !TrackedWriteFolderListed(m_event->GetImagePath(), *config)) {
    return false;
  }
  TrackedWriteTrace("the acting image's folder is listed", GetKind(), m_event->GetImagePath());
  return true;
}

bool COperationInfoBase::IsProcessMarkedByTrackedThread() {
  if (!GetProcessFlags()) return false;
  TrackedWriteTrace("a listed process made a thread in the process", GetKind(), m_event->GetImagePath());
  return true;
}

bool COperationInfoBase::WaitForTrackedWriter(uint64_t processKey, std::u16string text, bool& polled) {
  OperationServices& services = TheOperationServices();
  polled = false;
  // Another operation polls for the same file: its answer is enough.
  if ((GetRecordFlags() & kTrackedWritePolling) != 0 || m_event == nullptr) return false;
  // A process rebuilt from the history ran long ago: what the history knows
  // of its file's writer it knew at the lookups before. Its rebuild runs on
  // the thread of a log line or of a new operation, which must not stall on
  // the clock (that may not move at all while that thread waits).
  if ((GetOperationFlags() & kTrackedWriteRebuiltOperation) != 0) return false;
  // The file's mark is tested and set in one step: of two operations that
  // both found it clear, only the one that sets it polls.
  if (m_objectRecord != nullptr && !services.ClaimFileRecordFlagBits(m_objectRecord, kTrackedWritePolling)) {
    return false;
  }
  polled = true;
  SetOperationFlags(kTrackedWriteOperationPolling);
  TrackedWriteTrace("waiting for the history", GetKind(), m_event->GetTargetPath());
  const uint64_t pathKey = HashPathKey(m_event->GetTargetPath());
  const bool dll = GetKind() == kOperationTypeLibraryLoaded && (GetFlagsWord() & kTrackedWriteFlagsWordNoDll) == 0;
  const uint32_t limitMs = dll ? 2000 : 6000;
  const uint32_t stepMs = dll ? 500 : 1000;
  bool found = false;
  for (uint32_t elapsed = 0; elapsed < limitMs && !found; elapsed += stepMs) {
    found = IsPathMarkedTrackedWrite(pathKey);
    if (!found && text.empty()) found = FindTrackedWriterByPath(text, processKey);
    if (!found) found = FindTrackedWriterByHash(text, processKey, nullptr);
    // A stopping controller does not wait for the history.
    if (found || services.QueuesStopped()) break;
    Os::Sleep(stepMs);
  }
  if (found) {
    TrackedWriteTrace("found while waiting", GetKind(), m_event->GetTargetPath());
  } else if (m_objectRecord != nullptr) {
    services.SetFileRecordFlagBits(m_objectRecord, kTrackedWritePollUnanswered);
  }
  return found;
}

bool COperationInfoBase::IsWrittenByTrackedProcess(uint64_t processKey, uint64_t& writerKey, std::u16string text) {
  bool polled = false;
  bool found = FindTrackedWriterByHash(text, processKey, &writerKey);
  if (!found && !text.empty()) {
    std::u16string pathText = text;
    uint64_t pathKey = processKey;
    found = FindTrackedWriterByPath(pathText, pathKey);
  }
  if (!found) found = WaitForTrackedWriter(processKey, text, polled);
  if (!found) found = IsImageInTrackedFolder(polled);
  if (!found) found = IsProcessMarkedByTrackedThread();
  if (!found) {
    OperationServices& services = TheOperationServices();
    found = (GetRecordFlags() & kTrackedWritePollUnanswered) != 0 && services.IsGlobalSwitchOn() &&
            services.IsBehaviourSwitchOn(u"1001");
  }
  if (polled) ClearOperationFlags(kTrackedWriteOperationPolling);
  return found;
}

}  // namespace Vexo::Controller
