/*
 * Bridges the antivirus road's service calls to the controller library. Files go to the host's
 * analysis service wrapped in a SendFileResultSink, which turns each result summary into an
 * ActuationResult for the send-file callback. Any value reader in the summary is wrapped in a
 * RoadResultValueReader. Path records are read and written through their atomic fields and fixed
 * image offsets. History queries all pass the same guards in RoadHistory and RoadProcess.
 * Installer-process state lives in the shared installer pid filter and one filter variable. A
 * single adapter is built on first use.
 */
#include "controller/core/services/antivirus_road_services_adapter.h"

#include <atomic>
#include <mutex>

#include "controller/core/shared/controller_analysis_service.h"
#include "controller/core/analysis/host_verdict_request.h"
#include "controller/core/records/installer_pid_filter.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/core/analysis/send_file_callback.h"
#include "controller/operations/antivirus_road_services.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/text/text_encoding.h"
#include "hostapi/host_package_check.h"
#include "platform/os/security.h"
#include "hostapi/analysis_objects.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {
namespace {

// The named values of an analysis result as the send-file callback reads
// them: exactly the asked size or nothing.
class RoadResultValueReader final : public VexoObject<RoadResultValueReader, IActuationValueReader> {
 public:
  using VexoInterfaces = InterfaceMap<>;
  explicit RoadResultValueReader(Analysis::IResultPropertyReader* reader) : m_reader(reader) {}
  bool GetFixedValue(const char16_t* name, void* buffer, uint32_t size) override {
    // A null reader or buffer answers false without asking.
    if (m_reader == nullptr || buffer == nullptr) return false;
    // got starts as the asked size and comes back as the value's size; a non-negative status alone
    // is not enough, so a 2-byte value asked for as 4 bytes fails.
    uint32_t got = size;
    const uint32_t status = m_reader->GetValue(name, buffer, &got);
    return static_cast<int32_t>(status) >= 0 && got == size;
  }

 private:
  ~RoadResultValueReader() override = default;
  VexoPtr<Analysis::IResultPropertyReader> m_reader;
};

// The analysis service's results of a sent file, handed to its send-file
// callback; the callback is let go when the analysis has finished (or with
// the sink), so the live count falls once the service is done with it.
class SendFileResultSink final : public VexoObject<SendFileResultSink, Analysis::IBehaviourActuationCallback> {
 public:
  using VexoInterfaces = InterfaceMap<>;
  explicit SendFileResultSink(VexoPtr<CSendFileCallback> callback) : m_callback(std::move(callback)) {}

  void OnAnalysisFinished() override {
    // The local is declared before the lock, so it is destroyed after the unlock and the
    // callback's release runs outside m_lock.
    VexoPtr<CSendFileCallback> last;
    std::lock_guard hold(m_lock);
    last = std::move(m_callback);
  }
  void OnResultItem(const Analysis::AnalysisResultSummary* /*summary*/, IVexoInterface* /*item*/) override {}
  void OnResultItemsEnd(const Analysis::AnalysisResultSummary* summary) override {
    VexoPtr<CSendFileCallback> callback;
    {
      std::lock_guard hold(m_lock);
      callback = m_callback;
    }
    if (callback == nullptr) return;
    // A missing summary reaches the callback as a null result.
    if (summary == nullptr) {
      callback->OnResult(nullptr, nullptr);
      return;
    }
    ActuationResult result;
    // Null text becomes empty; number1 and number2 become type and second.
    result.text = summary->text != nullptr ? summary->text : u"";
    result.type = summary->number1;
    result.second = summary->number2;
    if (summary->reader != nullptr) {
      result.reader = VexoPtr<IActuationValueReader>::Adopt(new RoadResultValueReader(summary->reader));
    }
    callback->OnResult(&result, nullptr);
  }

 private:
  ~SendFileResultSink() override = default;
  std::mutex m_lock;
  VexoPtr<CSendFileCallback> m_callback;
};

constexpr char16_t kRoadInstallerPidsVariable[] = u"PROCESSES_INSTALLER_PIDS";
constexpr uint32_t kRoadPairVariableType = 6;

// Null when no service is held or the history is flagged unavailable; callers treat that as not
// found.
ProcessHistoryService* RoadHistory() {
  ControllerLibraryState& library = ControllerLibrary();
  if (library.processHistory.service == nullptr || library.processHistory.unavailable.load()) return nullptr;
  return static_cast<ProcessHistoryService*>(library.processHistory.service.get());
}

VexoPtr<HostProcessObject> RoadProcess(uint64_t processId) {
  ProcessHistoryService* history = RoadHistory();
  // The lookup takes a 32-bit id, so zero or any id above UINT32_MAX gives null without a lookup.
  if (history == nullptr || processId == 0 || processId > UINT32_MAX) return nullptr;
  return HistoryGetProcess(history, static_cast<uint32_t>(processId));
}

class AntivirusRoadServicesAdapter final : public AntivirusRoadServices {
 public:
  bool SendFileForAnalysis(std::u16string_view path, const std::array<uint8_t, 16>& md5, Os::HANDLE token) override {
    // The callback is keyed by the MD5 as hex text and is made before the service is checked.
    VexoPtr<CSendFileCallback> callback = CSendFileCallback::Create(Md5ToHexW(md5), token);
    const SharedAnalysisServiceHolder holder = ControllerAnalysisService();
    if (holder == nullptr || !holder->IsAvailable() || holder->Service() == nullptr) return false;
    // The sink takes over the callback, and only the sink's raw pointer goes with the request.
    auto sink = VexoPtr<SendFileResultSink>::Adopt(new SendFileResultSink(std::move(callback)));
    const std::u16string text(path);
    return RequestOperationAnalysis(holder, text.c_str(), 0, sink.get());
  }
  uint32_t PathRecordSubmissionStatus(PathRecord* record) override {
    return record != nullptr ? record->submissionStatus.load() : 0;
  }
  void SetPathRecordSubmissionStatus(PathRecord* record, uint32_t status) override {
    if (record != nullptr) record->submissionStatus.store(status);
  }
  std::array<uint8_t, 16> PathRecordMd5(PathRecord* record) override {
    std::array<uint8_t, 16> md5{};
    // The MD5 is copied from the record's image at kPathMd5Offset; a null record yields sixteen
    // zero bytes.
    if (record != nullptr) std::copy_n(record->image.begin() + kPathMd5Offset, md5.size(), md5.begin());
    return md5;
  }
  uint64_t PathRecordKey(PathRecord* record) override {
    // A null record gives key 0.
    return record != nullptr ? ImageU64(record->image, kPathKeyOffset) : 0;
  }
  bool HistoryProcessHasFlag(uint64_t processId, uint32_t flag) override {
    const VexoPtr<HostProcessObject> process = RoadProcess(processId);
    // False both for an unknown process and for an unset property.
    return process != nullptr && process->QueryProperty(flag);
  }
  bool SetHistoryProcessFlag(uint64_t processId, uint32_t flag) override {
    const VexoPtr<HostProcessObject> process = RoadProcess(processId);
    return process != nullptr && process->SetProperty(flag, true);
  }
  bool HistoryProcess(uint64_t processId, RoadHistoryProcess& facts) override {
    const VexoPtr<HostProcessObject> process = RoadProcess(processId);
    // facts is left untouched when the process is not found.
    if (process == nullptr) return false;
    // The ids come from the process object itself, not from the processId passed in.
    facts.processId = process->GetProcessId();
    facts.parentId = process->GetParentProcessId();
    const char16_t* image = process->GetImagePath();
    facts.imagePath = image != nullptr ? image : u"";
    return true;
  }
  uint32_t HistoryProcessType(uint64_t processId) override {
    const VexoPtr<HostProcessObject> process = RoadProcess(processId);
    return process != nullptr ? process->GetProcessType() : 0;
  }
  // MSI state counts as available whenever the controller object exists.
  bool MsiStateAvailable() override { return ControllerLibrary().controller != nullptr; }
  uint64_t RegisteredInstallerProcess() override { return TheInstallerPidFilter().installerProcess.load(); }
  void RegisterInstallerProcess(uint64_t processKey) override {
    TheInstallerPidFilter().installerProcess.store(processKey);
  }
  bool MsiFilterVariablesPublished() override { return TheInstallerPidFilter().extensionsPublished.load(); }
  void ClearInstallerPids() override {
    // The published variable and the registered installer process are cleared together, so both
    // read as empty afterwards.
    ClearFilterVariable(kRoadInstallerPidsVariable, kRoadPairVariableType);
    TheInstallerPidFilter().installerProcess.store(0);
  }
  void PublishInstallerPids(uint64_t processKey) override {
    // The 64-bit key is split into its low and high 32-bit halves for the pair variable; key
    // 0x0000000200000010 goes out as low 0x10, high 0x2. The registered installer process is not
    // changed here.
    SetFilterVariablePair(kRoadInstallerPidsVariable, static_cast<uint32_t>(processKey),
                          static_cast<uint32_t>(processKey >> 32));
  }
  bool HostPackageTest(std::u16string_view path, Os::HANDLE token, bool& answer) override {
    // answer is reset first, so it reads false on every failure path; the return value says only
    // whether the host could be asked.
    answer = false;
    IVexoInterface* host = ControllerLibrary().host;
    IHostPackageCheck* check = nullptr;
    // A negative status or a null interface from QueryInterface both count as unavailable.
    if (host == nullptr ||
        static_cast<int32_t>(host->QueryInterface(IHostPackageCheck::kIid, reinterpret_cast<void**>(&check))) < 0 ||
        check == nullptr) {
      return false;
    }
    const VexoPtr<IHostPackageCheck> held = VexoPtr<IHostPackageCheck>::Adopt(check);
    // With a token the thread runs the check under it, and only a successful SetThreadToken is
    // reverted afterwards.
    const bool impersonated = token != nullptr && Os::SetThreadToken(nullptr, token) != 0;
    const std::u16string text(path);
    answer = held->IsInstallablePackage(text.c_str());
    if (impersonated) Os::RevertToSelf();
    return true;
  }
  bool HostVerdict(std::u16string_view path, Os::HANDLE /*token*/, uint8_t& verdictClass) override {
    // The token is not used here.
    return RequestHostVerdict(ControllerAnalysisService(), std::u16string(path), 0, 1, verdictClass);
  }
};

}  // namespace

AntivirusRoadServices& TheAntivirusRoadServicesAdapter() {
  // Built once on the first call and kept until the program ends, so every install gets the same
  // instance.
  static AntivirusRoadServicesAdapter services;
  return services;
}

}  // namespace Vexo::Controller
