/*
 * Provides the port through which the data-control manager reaches the controller core. It holds
 * or releases the cached and uncached data-control queues, reports the library's stop and warms up
 * the host's analysis service with a buffer request. It also clears the agent's marks from every
 * data-control record in the record tables. A single function-local instance is installed for the
 * library's life, and removal installs a null port.
 */
#include "controller/core/core_data_control_manager_port.h"

#include "controller/core/controller_analysis_service.h"
#include "controller/core/controller_object.h"
#include "controller/core/core_trace.h"
#include "controller/core/library_state.h"
#include "controller/core/record_tables.h"
#include "controller/core/work_queue.h"
#include "controller/events/analysis_requests.h"
#include "controller/rules/data_control_manager.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kWarmUpRequestKind = 70;
constexpr uint32_t kWarmUpBufferKind = 20;
// These are the status words of WarmUpAnalysis: the first when the analysis service is missing or
// unavailable, the second when the holder has no service interface.
constexpr uint32_t kManagerPortNoService = 0x80000104;
constexpr uint32_t kManagerPortNoInterface = 0x8000010B;
// The agent's mark of a data-control record and its stored value (field 20).
constexpr uint32_t kManagerPortAgentMarkHigh = 0x00200000;

void TraceManagerPortNotBuilt(const char* what) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelInformation, kCoreTraceNotBuilt, "{}: not built yet", what);
}

class CoreDataControlManagerPort final : public DataControlManagerPort {
 public:
  // Does nothing once the library is stopping or has no controller. Cached maps to the cached
  // queue and every other value to the uncached one. The test function is passed only while
  // holding, so a release also drops it.
  void SetQueueGate(DataControlQueue queue, bool hold, bool (*test)()) override {
    ControllerLibraryState& library = ControllerLibrary();
    if (library.stopping.load() || library.controller == nullptr) return;
    COpQueue* target = library.controller->Queue(queue == DataControlQueue::Cached ? ControllerQueue::AsyncIcCached
                                                                                   : ControllerQueue::AsyncIcUncached);
    if (target != nullptr) target->SetHold(hold, hold ? test : nullptr);
  }
  bool ControllerStopping() override { return ControllerLibrary().stopping.load(); }
  void WriteReportText(std::u16string_view /*text*/) override {
    // The text line of kind 61 has no writer yet.
    TraceManagerPortNotBuilt("WriteTextLine: the data-control manager's report line");
  }
  bool AnalysisAvailable() override {
    const SharedAnalysisServiceHolder holder = ControllerAnalysisService();
    return holder != nullptr && holder->IsAvailable();
  }
  // Returns the status of the buffer request. Before any request is made it returns the two early
  // status words when the service is unavailable or has no interface.
  uint32_t WarmUpAnalysis(std::u16string_view text) override {
    const SharedAnalysisServiceHolder holder = ControllerAnalysisService();
    if (holder == nullptr || !holder->IsAvailable()) return kManagerPortNoService;
    if (holder->Service() == nullptr) return kManagerPortNoInterface;
    AnalysisRequest request;
    InitAnalysisRequest(&request);
    request.parameterB = kWarmUpBufferKind;
    // RequestBufferAnalysis takes a null-terminated pointer, which a string_view does not
    // guarantee, so the text is copied into an owned string first.
    const std::u16string buffer(text);
    CAnalysisBehaviourGoodware2* behaviour = nullptr;
    const uint32_t status =
        RequestBufferAnalysis(holder, buffer.c_str(), nullptr, 0, kWarmUpRequestKind, &request, &behaviour);
    // Any behaviour object the request hands back is released at once, so the port keeps no
    // reference to it.
    if (behaviour != nullptr) behaviour->Release();
    return status;
  }
  bool SubmitContentScan(const std::vector<std::u16string>& /*roots*/, CDataControlMngr& /*manager*/) override {
    // The content scan request of the host's analysis service is not wired
    // to the manager yet: no scan is submitted.
    TraceManagerPortNotBuilt("SubmitContentScan: the initial content scan request");
    return false;
  }
  void ProcessScannedFile(const ScannedFile& /*file*/) override {
    TraceManagerPortNotBuilt("ProcessScannedFile");
  }
  void RefreshDataControlMarks(const std::atomic<bool>& stop) override {
    RecordTableSet* tables = ControllerLibrary().recordTables.get();
    if (tables == nullptr) return;
    // The agent's marks of every record go; the visit ends once the stop is
    // asked.
    tables->VisitDataControlRecords([&stop](DataControlRecord& record) -> int32_t {
      // This negative return is what ends the visit once the stop flag is set; records not yet
      // visited keep their marks.
      if (stop.load()) return static_cast<int32_t>(0x80000000u);
      const uint64_t flags = DataControlRecordFlags(record);
      // The low flag word is kept and only the agent's bit is cleared from the high word. For
      // example, a high word of 0x00200001 becomes 0x00000001.
      TrackedRecord::SetFlags(record, static_cast<uint32_t>(flags),
                              static_cast<uint32_t>(flags >> 32) & ~kManagerPortAgentMarkHigh);
      // Zeroes the eight matched bytes and sets the modified flag so the cleared record gets
      // written back.
      for (uint32_t index = 0; index < 8; ++index) record.image[kDataControlMatchedOffset + index] = 0;
      record.modified = 1;
      return 0;
    });
    // The agent's path interface here lists no marked paths.
    TraceManagerPortNotBuilt("RefreshDataControlMarks: the agent's list of marked paths");
  }
};

// The function-local static is built on first use and lives until program exit, so the installed
// pointer stays valid for the library's life.
CoreDataControlManagerPort& TheCoreDataControlManagerPort() {
  static CoreDataControlManagerPort port;
  return port;
}

}  // namespace

void InstallCoreDataControlManagerPort() { InstallDataControlManagerPort(&TheCoreDataControlManagerPort()); }

void RemoveCoreDataControlManagerPort() { InstallDataControlManagerPort(nullptr); }

}  // namespace Vexo::Controller
