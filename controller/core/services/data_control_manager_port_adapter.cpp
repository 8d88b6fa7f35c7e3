#include "controller/core/services/data_control_manager_port_adapter.h"

#include <memory>
#include <mutex>
#include <vector>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/shared/agent_path_checks.h"
#include "controller/core/shared/controller_analysis_service.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/record_tables.h"
#include "controller/core/queues/work_queue.h"
#include "controller/events/analysis_requests.h"
#include "controller/events/content_analysis.h"
#include "controller/log/log_object.h"
#include "controller/log/log_store.h"
#include "controller/log/stats_line.h"
#include "controller/operations/path_service_analysis.h"
#include "controller/operations/scanned_file_operation.h"
#include "controller/rules/data_control_manager.h"
#include "controller/util/text/text_encoding.h"
#include "framework/in_flight_gate.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kWarmUpRequestKind = 70;
constexpr uint32_t kWarmUpBufferKind = 20;
constexpr uint32_t kManagerPortNoService = 0x80000104;
constexpr uint32_t kManagerPortNoInterface = 0x8000010B;
// The agent's mark of a data-control record and its stored value (field 20).
constexpr uint32_t kManagerPortAgentMarkHigh = 0x00200000;

// The manager's report lines and the drop test they pass.
constexpr char16_t kManagerPortReportPath[] = u"PLGDLP";
constexpr int32_t kManagerPortReportKind = 61;
// The agent lists its marked paths from version 2 of its path service;
// each gets the agent's mark and the marked-file mark.
constexpr uint32_t kManagerPortMarkedPathsVersion = 2;
constexpr uint32_t kManagerPortMarkedHigh = 0x00600000;
constexpr uint32_t kManagerPortRecordChanged = 1;
// The content scan: request type 3, its record of version 2.
constexpr uint32_t kContentScanRequestType = 3;
constexpr uint32_t kContentScanRecordVersion = 2;

struct MarkedPathVisit {
  RecordTableSet* tables;
  const std::atomic<bool>* stop;
};

// One marked path of the agent: its data-control record (made with the path
// when missing) gets the marks and the agent's value as field 20.
int32_t MarkAgentPath(const char16_t* path, uint64_t value, void* context) {
  auto* visit = static_cast<MarkedPathVisit*>(context);
  if (visit->stop->load()) return static_cast<int32_t>(0x80000000u);
  if (path == nullptr) return 0;
  DataControlRecord* record = nullptr;
  uint8_t found = 0;
  if (visit->tables->FindDataControlRecordForPath(path, &record, &found, 0) < 0 || record == nullptr) return 0;
  TrackedRecord::AddFlags(*record, 0, kManagerPortMarkedHigh);
  for (uint32_t index = 0; index < 8; ++index) {
    record->image[kDataControlMatchedOffset + index] = static_cast<uint8_t>(value >> (8 * index));
  }
  record->modified = 1;
  ReleaseDataControlRecord(record, kManagerPortRecordChanged);
  return 0;
}

// The scan's record: what the host's behaviour fills before each report,
// and the manager it reports to (null once the scan is let go).
struct ContentScanRecord : ContentAnalysisResult {
  std::mutex lock;
  CDataControlMngr* manager = nullptr;
};

void OnContentScanReport(void* context);

class DataControlManagerPortAdapter final : public DataControlManagerPort {
 public:
  void SetQueueGate(DataControlQueue queue, bool hold, bool (*test)()) override {
    ControllerLibraryState& library = ControllerLibrary();
    if (library.stopping.load() || library.controller == nullptr) return;
    COpQueue* target = library.controller->Queue(queue == DataControlQueue::Cached ? ControllerQueue::AsyncIcCached
                                                                                   : ControllerQueue::AsyncIcUncached);
    if (target != nullptr) target->SetHold(hold, hold ? test : nullptr);
  }
  bool ControllerStopping() override { return ControllerLibrary().stopping.load(); }
  void WriteReportText(std::u16string_view text) override {
    COrlendaLog* log = TheLogObject();
    if (log == nullptr) return;
    if (const auto store = log->Store();
        store != nullptr && store->ShouldDropLine(kManagerPortReportPath, kManagerPortReportKind, 0, nullptr)) {
      return;
    }
    WriteTextLine(*log, Utf16ToUtf8(text));
  }
  bool AnalysisAvailable() override {
    const SharedAnalysisServiceHolder holder = ControllerAnalysisService();
    return holder != nullptr && holder->IsAvailable();
  }
  uint32_t WarmUpAnalysis(std::u16string_view text) override {
    const SharedAnalysisServiceHolder holder = ControllerAnalysisService();
    if (holder == nullptr || !holder->IsAvailable()) return kManagerPortNoService;
    if (holder->Service() == nullptr) return kManagerPortNoInterface;
    AnalysisRequest request;
    InitAnalysisRequest(&request);
    request.parameterB = kWarmUpBufferKind;
    const std::u16string buffer(text);
    CAnalysisBehaviourGoodware2* behaviour = nullptr;
    const uint32_t status =
        RequestBufferAnalysis(holder, buffer.c_str(), nullptr, 0, kWarmUpRequestKind, &request, &behaviour);
    if (behaviour != nullptr) behaviour->Release();
    return status;
  }
  bool SubmitContentScan(const std::vector<std::u16string>& roots, CDataControlMngr& manager) override {
    const SharedAnalysisServiceHolder holder = ControllerAnalysisService();
    if (holder == nullptr || !holder->IsAvailable()) return false;
    std::lock_guard hold(m_scanLock);
    auto record = std::make_shared<ContentScanRecord>();
    // Record version 2: the host's second-pass answer is asked for.
    record->state = kContentScanRecordVersion;
    record->manager = &manager;
    AnalysisRequest request;
    InitAnalysisRequest(&request);
    request.kind = kContentScanRequestType;
    request.callback = &OnContentScanReport;
    request.context = static_cast<ContentAnalysisResult*>(record.get());
    ContentAnalysisHandle* handle = nullptr;
    if (RequestContentAnalysis(holder, roots, &request, &handle) != 0 || handle == nullptr) return false;
    ReleaseScanLocked();
    m_scan.reset(handle);
    m_scanRecord = record;
    // A record outlives its scan: the host may still hold the behaviour
    // that writes into it. Records go with the port's removal.
    m_scanRecords.push_back(std::move(record));
    return true;
  }
  bool CancelContentScan() override {
    std::lock_guard hold(m_scanLock);
    return m_scan != nullptr && m_scan->analysis != nullptr && m_scan->analysis->Cancel();
  }
  bool ContentScanStatus(uint32_t* status) override {
    std::lock_guard hold(m_scanLock);
    return m_scan != nullptr && m_scan->analysis != nullptr && m_scan->analysis->GetState(status);
  }
  void ReleaseContentScan() override {
    std::lock_guard hold(m_scanLock);
    ReleaseScanLocked();
  }
  void ProcessScannedFile(const ScannedFile& file) override { Controller::ProcessScannedFile(file); }

  // At the port's removal, once no scan runs.
  void ForgetScanRecords() {
    std::lock_guard hold(m_scanLock);
    ReleaseScanLocked();
    m_scanRecords.clear();
  }
  void RefreshDataControlMarks(const std::atomic<bool>& stop) override {
    RecordTableSet* tables = ControllerLibrary().recordTables.get();
    if (tables == nullptr) return;
    // The agent's marks of every record go; the visit ends once the stop is
    // asked.
    const int32_t visited = tables->VisitDataControlRecords([&stop](DataControlRecord& record) -> int32_t {
      if (stop.load()) return static_cast<int32_t>(0x80000000u);
      const uint64_t flags = DataControlRecordFlags(record);
      TrackedRecord::SetFlags(record, static_cast<uint32_t>(flags),
                              static_cast<uint32_t>(flags >> 32) & ~kManagerPortAgentMarkHigh);
      for (uint32_t index = 0; index < 8; ++index) record.image[kDataControlMatchedOffset + index] = 0;
      record.modified = 1;
      return 0;
    });
    if (visited < 0 || stop.load()) return;
    // Then the paths the agent keeps marked get both marks and its value.
    const InFlightCall call(ControllerLibrary().calls);
    if (!call) return;
    const AgentInterfaceTable* agent = ControllerLibrary().agentInterfaces.get();
    if (agent == nullptr || agent->pathService == nullptr ||
        agent->pathServiceVersion < kManagerPortMarkedPathsVersion ||
        agent->pathService->EnumerateMarkedPaths == nullptr) {
      return;
    }
    MarkedPathVisit visit{tables, &stop};
    agent->pathService->EnumerateMarkedPaths(&MarkAgentPath, &visit);
  }
  void ClearDataControlRecordFlags(uint32_t maskLow, uint32_t maskHigh) override {
    if (RecordTableSet* tables = ControllerLibrary().recordTables.get()) {
      tables->ClearDataControlRecordFlags(maskLow, maskHigh);
    }
  }
  void ClearDataControlRecords() override {
    if (RecordTableSet* tables = ControllerLibrary().recordTables.get()) tables->ClearDataControlRecords();
  }
  void EmptyDataControlQueues() override {
    ControllerLibraryState& library = ControllerLibrary();
    if (library.stopping.load() || library.controller == nullptr) return;
    for (ControllerQueue which : {ControllerQueue::AsyncIcCached, ControllerQueue::AsyncIcUncached}) {
      if (COpQueue* queue = library.controller->Queue(which)) queue->Flush();
    }
  }
  void AgentCheckState() override { Controller::AgentCheckState(); }

 private:
  void ReleaseScanLocked();

  std::mutex m_scanLock;
  std::unique_ptr<ContentAnalysisHandle> m_scan;
  std::shared_ptr<ContentScanRecord> m_scanRecord;
  std::vector<std::shared_ptr<ContentScanRecord>> m_scanRecords;
};

void DataControlManagerPortAdapter::ReleaseScanLocked() {
  if (m_scanRecord != nullptr) {
    // A report running now ends before the manager may go; none starts
    // after this.
    std::lock_guard reports(m_scanRecord->lock);
    m_scanRecord->manager = nullptr;
  }
  if (m_scan != nullptr && m_scan->behaviour != nullptr) m_scan->behaviour->SetCallback(nullptr);
  m_scan.reset();
  m_scanRecord.reset();
}

// The host's report of the scan, on its threads: the end, or one analysed
// file with its path (UTF-16 bytes) and result block.
void OnContentScanReport(void* context) {
  auto* record = static_cast<ContentScanRecord*>(static_cast<ContentAnalysisResult*>(context));
  std::lock_guard reports(record->lock);
  if (record->manager == nullptr) return;
  if (record->finished != 0) {
    record->manager->OnScanEnded();
    return;
  }
  ScannedFile file;
  for (uint32_t index = 0; record->pathData != nullptr && index + 1 < record->pathSize; index += 2) {
    const char16_t unit = static_cast<char16_t>(record->pathData[index] | record->pathData[index + 1] << 8);
    if (unit == 0) break;
    file.path.push_back(unit);
  }
  if (record->confidentialData != nullptr) {
    file.block.assign(record->confidentialData, record->confidentialData + record->confidentialDataSize);
  }
  file.recordVersion = kContentScanRecordVersion;
  file.secondPass = record->indexedResult != 0 ? 1 : 0;
  if (!file.path.empty()) record->manager->OnFileScanned(file);
}

DataControlManagerPortAdapter& ThePortAdapter() {
  static DataControlManagerPortAdapter port;
  return port;
}

}  // namespace

// The agent's path service of the running controller, for the analyses
// of the operations.
bool AgentPathServiceProviderAdapter(AgentPathService** service, uint32_t* version) {
  // The table lives until the finalisation, which waits for calls in flight;
  // the service's functions are the agent library's own.
  const InFlightCall call(ControllerLibrary().calls);
  if (!call) return false;
  const AgentInterfaceTable* table = ControllerLibrary().agentInterfaces.get();
  if (table == nullptr || table->pathService == nullptr) return false;
  *service = table->pathService;
  *version = table->pathServiceVersion;
  return true;
}

DataControlManagerPort& TheDataControlManagerPortAdapter() { return ThePortAdapter(); }

void ForgetContentScanRecords() { ThePortAdapter().ForgetScanRecords(); }

void FlushDataControlQueue(std::u16string_view queueName) {
  ControllerLibraryState& library = ControllerLibrary();
  if (library.stopping.load() || library.controller == nullptr) return;
  ControllerQueue which = ControllerQueue::AsyncIcCached;
  if (queueName == u"AsyncICQUncached") {
    which = ControllerQueue::AsyncIcUncached;
  } else if (queueName != u"AsyncICQCached") {
    return;
  }
  if (COpQueue* queue = library.controller->Queue(which)) queue->Flush();
}

}  // namespace Vexo::Controller
