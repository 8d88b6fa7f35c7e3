/*
 * Reads a pending-operations file back into a queue. The file's bytes are read up to a bound, then
 * decoded one data-control operation after another, and each decoded operation is pushed and its
 * reader's reference dropped. Reading stops at the first malformed record. The file is deleted
 * after every read-back attempt.
 */
#include "controller/core/queues/pending_operations.h"

#include <cstdio>
#include <vector>

#include "controller/core/queues/queue_trace.h"
#include "controller/core/queues/work_queue.h"
#include "controller/events/event_stream.h"
#include "controller/operations/operation_data_control.h"
#include "controller/util/config/pending_operations_file.h"
#include "platform/os/files.h"

namespace Vexo::Controller {

bool ReadPendingFileBytes(const std::u16string& path, size_t maxBytes, std::vector<uint8_t>& bytes) {
  // Cleared first, so a file that cannot be opened answers false with the buffer empty; a
  // truncated file still answers true.
  bytes.clear();
  std::FILE* file = Os::_wfopen(path.c_str(), u"rb");
  if (file == nullptr) return false;
  uint8_t chunk[16384];
  bool beyondBound = false;
  while (true) {
    const size_t read = std::fread(chunk, 1, sizeof(chunk), file);
    if (read == 0) break;
    const size_t room = maxBytes - bytes.size();
    // With maxBytes 20000, the first 16384-byte chunk fits and the second leaves room for 3616, so
    // 3616 more bytes are kept and the warning is traced. A file of exactly the bound ends on a
    // zero read without it.
    if (read > room) {
      bytes.insert(bytes.end(), chunk, chunk + room);
      beyondBound = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + read);
  }
  std::fclose(file);
  if (beyondBound) {
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelWarning, kTracePendingFileRefused,
                        "pending operations: the file goes beyond {} bytes; the rest is refused", maxBytes);
  }
  return true;
}

namespace {

void PushPendingOperation(COperationInfoBase* operation, void* context) {
  auto* queue = static_cast<COpQueue*>(context);
  if (queue != nullptr) queue->Push(operation, false);
  // The reference created by the reader is dropped here whether or not a queue was given.
  operation->Release();
}

}  // namespace

size_t ReadPendingRecords(std::span<const uint8_t> bytes, void (*take)(COperationInfoBase*, void*), void* context) {
  EventReadStream stream(bytes);
  size_t count = 0;
  while (stream.Remaining() > 0) {
    auto* operation = new COperationInfoDataControl();
    // Stops at the first malformed record; the count answers only the records handed to `take`
    // before it.
    if (!OperationSucceeded(operation->Deserialize(stream))) {
      CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelWarning, kTracePendingFileRefused,
                          "pending operations: record {} malformed; {} bytes left unread", count + 1,
                          bytes.size() - stream.Position());
      operation->Release();
      break;
    }
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTracePendingFileRead,
                        "pending operations: read kind {} {}", operation->GetKind(),
                        operation->GetEvent()->GetTargetPath());
    ++count;
    // `take` owns the reference created by new here and must release it.
    take(operation, context);
  }
  return count;
}

std::unique_ptr<PendingOperationsFile> ReadSetupIdentityAndPendingFile(IConfigurable* store, COpQueue* uncached) {
  const bool readBack = IsPendingOperationsReadBackOn(store);
  auto pending = std::make_unique<PendingOperationsFile>(BuildPendingOperationsFilePath());
  const std::u16string& path = pending->Path();
  // Without a path, or with read-back off, nothing is read or deleted.
  if (path.empty() || !readBack) return pending;
  std::vector<uint8_t> bytes;
  if (ReadPendingFileBytes(path, kPendingFileMaxBytes, bytes)) {
    const size_t count = ReadPendingRecords(bytes, PushPendingOperation, uncached);
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelInformation, kTracePendingFileRead,
                        "pending operations: {} queued again", count);
  }
  // Deleted even after a failed or partial read, so its records are not read back again.
  Os::DeleteFileW(path.c_str());
  return pending;
}

}  // namespace Vexo::Controller
