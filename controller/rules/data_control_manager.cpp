#include "controller/rules/data_control_manager.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "controller/rules/rules_config.h"
#include "controller/rules/rules_trace.h"
#include "controller/util/text/text_compare.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/vexo_ptr.h"
#include "managers/config_access.h"
#include "managers/derived_config.h"
#include "platform/os/clock.h"
#include "platform/os/drives.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kItemDataControlOn = 0x01012023;
constexpr uint32_t kItemLoggingOn = 0x01012024;
constexpr uint32_t kItemScanCompleted = 0x01012025;
constexpr uint32_t kItemScanSwitch = 0x0101202B;
constexpr uint32_t kItemScanState = 0x0101202E;
constexpr uint32_t kItemMarkSwitch = 0x01012042;
constexpr uint32_t kItemDiscoverySwitch = 0x01012043;
constexpr uint32_t kItemMailSwitch = 0x01012044;
constexpr uint32_t kItemContentSwitch = 0x01012045;
constexpr uint32_t kItemMailContentSwitch = 0x01012046;
constexpr uint32_t kItemScanCleared = 0x0101202C;
constexpr uint32_t kItemFullScan = 0x0101203E;
constexpr uint32_t kItemScanSubmitted = 0x03006001;
constexpr uint32_t kItemScanListGiven = 0x03038001;
constexpr uint32_t kItemScanExtensions = 0x03038002;
constexpr uint32_t kItemNoScan = 0x03085002;
constexpr uint32_t kItemScanAllowed = 0x04002025;
constexpr uint32_t kItemUncachedHeldDuringScan = 0x01012040;
constexpr uint32_t kItemHostMarkSwitch = 0x03085007;
// The mark a second analysis leaves in a data-control record (high half).
constexpr uint32_t kDataControlSecondAnalysisHigh = 0x00400000;
constexpr int32_t kDataControlScanScope = 20;
constexpr uint32_t kScanStatusFinished = 4;
constexpr uint32_t kScanPollMs = 1000;
constexpr uint64_t kScanGiveUpMs = 8000;
constexpr uint32_t kWorkerJoinAtDestructionMs = 10000;
constexpr char16_t kWarmUpText[] = u"This is a dummy buffer to load confidential info analysis from pvurmo";

std::atomic<DataControlManagerPort*> g_dataControlManagerPort{nullptr};
DataControlManagerPort g_defaultDataControlManagerPort;

std::atomic<CDataControlMngr*> g_dataControlManager{nullptr};

void TraceDataControlWorker(const char* what, uint32_t value) {
  RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelVerbose, kRulesTraceDataControlSwitch, "data control: {} {}",
                       what, value);
}

void TraceNoDataControlPort(const char* what) {
  RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelVerbose, kRulesTraceDataControlSwitch,
                       "{}: no data-control port installed; nothing done", what);
}

// A text list handed to the store as an item of `scope`.
uint32_t SetConfigTextListItem(IConfigurable* store, int32_t scope, uint32_t item,
                               const std::vector<std::u16string>& list) {
  if (store == nullptr) return 0x80000104;
  auto values = VexoPtr<CSimpleSerializableList<std::u16string>>::Adopt(new CSimpleSerializableList<std::u16string>());
  values->SetValues(list);
  return store->SetItem(0, scope, item, values.get(), 0);
}

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

void DataControlManagerPort::SetQueueGate(DataControlQueue /*queue*/, bool /*hold*/, bool (* /*test*/)()) {
  TraceNoDataControlPort("DataControlManagerPort::SetQueueGate");
}
bool DataControlManagerPort::ControllerStopping() { return false; }
void DataControlManagerPort::WriteReportText(std::u16string_view /*text*/) {
  TraceNoDataControlPort("DataControlManagerPort::WriteReportText");
}
bool DataControlManagerPort::AnalysisAvailable() {
  TraceNoDataControlPort("DataControlManagerPort::AnalysisAvailable");
  return false;
}
uint32_t DataControlManagerPort::WarmUpAnalysis(std::u16string_view /*text*/) {
  TraceNoDataControlPort("DataControlManagerPort::WarmUpAnalysis");
  return 0x80000104;
}
bool DataControlManagerPort::SubmitContentScan(const std::vector<std::u16string>& /*roots*/,
                                               CDataControlMngr& /*manager*/) {
  TraceNoDataControlPort("DataControlManagerPort::SubmitContentScan");
  return false;
}
bool DataControlManagerPort::CancelContentScan() { return false; }
bool DataControlManagerPort::ContentScanStatus(uint32_t* /*status*/) { return false; }
void DataControlManagerPort::ReleaseContentScan() {}
void DataControlManagerPort::ProcessScannedFile(const ScannedFile& /*file*/) {
  TraceNoDataControlPort("DataControlManagerPort::ProcessScannedFile");
}
void DataControlManagerPort::RefreshDataControlMarks(const std::atomic<bool>& /*stop*/) {
  TraceNoDataControlPort("DataControlManagerPort::RefreshDataControlMarks");
}
void DataControlManagerPort::ClearDataControlRecordFlags(uint32_t /*maskLow*/, uint32_t /*maskHigh*/) {
  TraceNoDataControlPort("DataControlManagerPort::ClearDataControlRecordFlags");
}
void DataControlManagerPort::ClearDataControlRecords() {
  TraceNoDataControlPort("DataControlManagerPort::ClearDataControlRecords");
}
void DataControlManagerPort::EmptyDataControlQueues() {
  TraceNoDataControlPort("DataControlManagerPort::EmptyDataControlQueues");
}
void DataControlManagerPort::AgentCheckState() { TraceNoDataControlPort("DataControlManagerPort::AgentCheckState"); }

DataControlManagerPort* InstallDataControlManagerPort(DataControlManagerPort* port) {
  return g_dataControlManagerPort.exchange(port);
}
DataControlManagerPort& TheDataControlManagerPort() {
  DataControlManagerPort* port = g_dataControlManagerPort.load();
  return port != nullptr ? *port : g_defaultDataControlManagerPort;
}

CDataControlMngr* TheDataControlManager() { return g_dataControlManager.load(); }
void InstallDataControlManager(CDataControlMngr* manager) { g_dataControlManager.store(manager); }

CDataControlMngr::CDataControlMngr(IConfigurable* store) : m_store(store) {
  m_previousGate = InstallDataControlGateState(this);
}

CDataControlMngr::~CDataControlMngr() {
  ShutdownDataControl();
  // The gates answer the state installed before, unless another manager
  // replaced this one meanwhile.
  DataControlGateState* current = InstallDataControlGateState(m_previousGate);
  if (current != this) InstallDataControlGateState(current);
}

bool CDataControlMngr::ReadBoolDefault(uint32_t item, bool fallback) const {
  bool value = fallback;
  if (m_store == nullptr || GetConfigBoolValue(m_store, 0, item, &value) != 0) return fallback;
  return value;
}

bool CDataControlMngr::ReadBool(uint32_t item) const {
  bool value = false;
  return m_store != nullptr && GetConfigBoolValue(m_store, 0, item, &value) == 0 && value;
}

void CDataControlMngr::WriteBool(uint32_t item, bool value, bool apply) {
  if (m_store == nullptr) return;
  auto serializable = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(value));
  if (apply) {
    m_store->ApplyItem(0, 0, item, serializable.get());
  } else {
    m_store->SetItem(0, 0, item, serializable.get(), 0);
  }
}

std::vector<std::u16string>* CDataControlMngr::ListOf(uint32_t item) {
  for (size_t index = 0; index < std::size(kDataControlListItems); ++index) {
    if (kDataControlListItems[index] == item) return &m_lists[index];
  }
  return nullptr;
}

const std::vector<std::u16string>* CDataControlMngr::ListOf(uint32_t item) const {
  return const_cast<CDataControlMngr*>(this)->ListOf(item);
}

void CDataControlMngr::ReadDataControlList(uint32_t item) {
  std::vector<std::u16string>* list = ListOf(item);
  if (list == nullptr) return;
  std::vector<std::u16string> read;
  ReadStoreStringList(m_store, item, &read);
  std::unique_lock hold(m_listLock);
  list->swap(read);
}

void CDataControlMngr::ReadDataControlConfiguration() {
  uint32_t state = 0;
  m_scanState.store(m_store != nullptr && GetConfigUIntValue(m_store, kItemScanState, &state) == 0 ? state : 0);
  for (uint32_t item : kDataControlListItems) ReadDataControlList(item);
  DeriveDataControlSwitches();
  // Every caller reads the configuration with data control on; the
  // settings check item 0x01012023 themselves and apply the lists only when
  // the feature groups changed since the last time.
  ApplyDataControlSettings(true, false);
}

void CDataControlMngr::DeriveDataControlSwitches() {
  const bool mark = ReadBool(kItemMarkSwitch);
  const bool discovery = ReadBool(kItemDiscoverySwitch);
  const bool mail = ReadBool(kItemMailSwitch);
  const bool content = ReadBool(kItemContentSwitch);
  const bool mailContent = ReadBool(kItemMailContentSwitch);
  const bool logging = mark || mail || content || mailContent;
  const bool any = logging || discovery;
  const struct {
    uint32_t item;
    bool value;
    bool apply;
  } derived[] = {
      {kItemDataControlOn, any, false}, {kItemLoggingOn, logging, true}, {kItemScanSwitch, discovery, false}};
  for (const auto& entry : derived) {
    const bool current = ReadBool(entry.item);
    RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelVerbose, kRulesTraceDataControlSwitch,
                         "data control: item {} is {}, derived {}", Os::Hex(entry.item), TrueFalse(current),
                         TrueFalse(entry.value));
    if (current != entry.value) WriteBool(entry.item, entry.value, entry.apply);
  }
  m_content.store(mark || content);
  m_marksRead.store(mark || content || discovery);
}

void CDataControlMngr::OnDataControlConfigChanged(uint32_t item) {
  switch (item) {
    case kItemDataControlOn: {
      bool on = false;
      {
        std::lock_guard hold(m_stateLock);
        on = ReadBool(kItemDataControlOn);
      }
      TraceDataControlWorker("data control switched", on ? 1 : 0);
      if (on) {
        DeriveDataControlSwitches();
      } else {
        StartConfigurationThread(ConfigurationBody::StopAndClear);
      }
      ApplyDataControlSettings(true, false);
      on = ReadBool(kItemDataControlOn);
      if (on != m_dataControlOn.exchange(on)) {
        if (on) {
          WarmUpConfidentialAnalysis();
          ReadDataControlConfiguration();
          StartDataControlWorker();
        } else {
          WakeDataControlWorker(0);
          ApplyDataControlSettings(false, false);
        }
      }
      break;
    }
    case 0x01012026:
    case 0x0101202A:
    case 0x01012041:
      ReadDataControlList(item);
      ApplyDataControlSettings(true, true);
      break;
    case 0x0101202F:
    case 0x01012030:
    case 0x01012031:
      ReadDataControlList(item);
      break;
    case kItemScanSwitch:
      if (m_dataControlOn.load()) OnScanSwitchChanged();
      break;
    case kItemFullScan: {
      if (!m_dataControlOn.load()) break;
      uint32_t state = 0;
      {
        std::lock_guard hold(m_stateLock);
        if (ReadBool(kItemFullScan)) {
          state = ComputeDataControlStateLocked();
        } else {
          state = m_scanState.load() == 1 ? 4 : 0;
        }
      }
      TraceDataControlWorker("full scan change gives state", state);
      if (state == 1) {
        StartConfigurationThread(ConfigurationBody::Start);
      } else if (state == 4) {
        WakeDataControlWorker(0);
      }
      break;
    }
    case kItemUncachedHeldDuringScan:
      TraceDataControlWorker("uncached queue held during the scan", ReadBoolDefault(item, true) ? 1 : 0);
      break;
    case kItemMarkSwitch:
    case kItemMailSwitch:
    case kItemContentSwitch:
    case kItemMailContentSwitch:
      DeriveDataControlSwitches();
      break;
    case kItemDiscoverySwitch:
      DeriveDataControlSwitches();
      OnMarkSwitchChanged(false);
      break;
    case kItemHostMarkSwitch:
      if (m_dataControlOn.load()) OnMarkSwitchChanged(true);
      break;
    case kItemScanAllowed: {
      if (!m_dataControlOn.load()) break;
      uint32_t state = 0;
      {
        std::lock_guard hold(m_stateLock);
        // Only the first time the item is seen on can it start a scan.
        if (ReadBoolDefault(kItemScanAllowed, false) && !m_scanAllowedSeen) {
          state = ComputeDataControlStateLocked();
          m_scanAllowedSeen = true;
        }
      }
      TraceDataControlWorker("scan allowed change gives state", state);
      if (state == 1) StartConfigurationThread(ConfigurationBody::Start);
      break;
    }
    case 0x0402A010:
      RestartMarkRefresh();
      break;
    default:
      break;
  }
}

void CDataControlMngr::OnScanSwitchChanged() {
  uint32_t decision = 0;
  {
    std::lock_guard hold(m_stateLock);
    if (ReadBool(kItemScanSwitch)) {
      if (ReadBool(kItemDiscoverySwitch)) {
        if (ReadBool(kItemFullScan)) {
          decision = m_scanState.load() == 1 ? 2 : 1;
        } else {
          decision = 5;
        }
      }
    } else {
      decision = ReadBoolDefault(kItemHostMarkSwitch, false) ? 4 : 3;
    }
  }
  TraceDataControlWorker("scan switch change gives", decision);
  switch (decision) {
    case 1:
      StartConfigurationThread(ConfigurationBody::Start);
      break;
    case 2:
      StartConfigurationThread(ConfigurationBody::Restart);
      break;
    case 3:
      StartConfigurationThread(ConfigurationBody::StopAndClear);
      break;
    case 4:
      WakeDataControlWorker(0);
      break;
    default:
      break;
  }
}

void CDataControlMngr::OnMarkSwitchChanged(bool host) {
  const bool on = host ? ReadBoolDefault(kItemHostMarkSwitch, false) : ReadBool(kItemDiscoverySwitch);
  const bool content = ReadBool(kItemContentSwitch);
  const bool mailContent = ReadBool(kItemMailContentSwitch);
  RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelVerbose, kRulesTraceDataControlSwitch,
                       "data control: mark switch {} is {} (content {}, mail content {})",
                       Os::Hex(host ? kItemHostMarkSwitch : kItemDiscoverySwitch), TrueFalse(on), TrueFalse(content),
                       TrueFalse(mailContent));
  if (!on && !content && !mailContent) StartConfigurationThread(ConfigurationBody::ClearMarks);
}

void CDataControlMngr::StartConfigurationThread(ConfigurationBody body) {
  std::lock_guard hold(m_configurationLock);
  // Threads that ended are joined here, so the list stays short.
  std::erase_if(m_configurationThreads, [](ConfigurationThread& entry) {
    if (!entry.ended->load()) return false;
    entry.thread.join();
    return true;
  });
  if (m_stopping.load()) return;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, body, ended] {
      RunConfigurationBody(body);
      ended->store(true);
    });
    m_configurationThreads.push_back({std::move(thread), std::move(ended)});
  } catch (const std::system_error&) {
    TraceDataControlWorker("configuration thread not created", static_cast<uint32_t>(body));
  }
}

void CDataControlMngr::AwaitConfigurationThreads() {
  std::vector<ConfigurationThread> threads;
  {
    std::lock_guard hold(m_configurationLock);
    threads.swap(m_configurationThreads);
  }
  for (ConfigurationThread& entry : threads) entry.thread.join();
}

void CDataControlMngr::RunConfigurationBody(ConfigurationBody body) {
  DataControlManagerPort& port = TheDataControlManagerPort();
  switch (body) {
    case ConfigurationBody::Restart:
      WakeDataControlWorker(Os::kInfinite);
      [[fallthrough]];
    case ConfigurationBody::Start:
      WriteBool(kItemScanCompleted, false, true);
      LaunchDataControlWorker();
      break;
    case ConfigurationBody::ClearMarks:
      WakeDataControlWorker(Os::kInfinite);
      port.ClearDataControlRecordFlags(0, kDataControlSecondAnalysisHigh);
      ResetDataControlState();
      port.AgentCheckState();
      break;
    case ConfigurationBody::StopAndClear:
      WakeDataControlWorker(Os::kInfinite);
      port.EmptyDataControlQueues();
      ResetDataControlState();
      port.AgentCheckState();
      port.ClearDataControlRecords();
      StartDataControlWorker();
      break;
  }
}

bool CDataControlMngr::IsExtensionInList(uint32_t item, std::u16string_view extension) const {
  const std::vector<std::u16string>* list = ListOf(item);
  if (list == nullptr || extension.empty()) return false;
  std::shared_lock hold(m_listLock);
  return std::any_of(list->begin(), list->end(),
                     [&](const std::u16string& entry) { return EqualsNoCaseW(entry, extension); });
}

std::vector<std::u16string> CDataControlMngr::List(uint32_t item) const {
  const std::vector<std::u16string>* list = ListOf(item);
  if (list == nullptr) return {};
  std::shared_lock hold(m_listLock);
  return *list;
}

uint32_t CDataControlMngr::WarmUpConfidentialAnalysis() {
  if (m_warmedUp.load()) return 0x80000000;
  DataControlManagerPort& port = TheDataControlManagerPort();
  if (!port.AnalysisAvailable()) return 0x80000104;
  // Once per manager, also when the request fails.
  m_warmedUp.store(true);
  return port.WarmUpAnalysis(kWarmUpText);
}

uint32_t CDataControlMngr::ComputeDataControlState() {
  std::lock_guard hold(m_stateLock);
  return ComputeDataControlStateLocked();
}

uint32_t CDataControlMngr::ComputeDataControlStateLocked() {
  if (!ReadBool(kItemScanSwitch)) return 0;
  uint32_t published = 0;
  if (m_store != nullptr && GetConfigUIntValue(m_store, kItemScanState, &published) == 0 && published == 2) return 0;
  return ReadBool(kItemFullScan) ? 1 : 5;
}

void CDataControlMngr::StartDataControlWorker() {
  const uint32_t state = ComputeDataControlState();
  TraceDataControlWorker("state", state);
  if (state != 1) return;
  WriteBool(kItemScanCompleted, false, true);
  LaunchDataControlWorker();
}

void CDataControlMngr::LaunchDataControlWorker() {
  if (!ReadBoolDefault(kItemScanAllowed, true)) {
    TraceDataControlWorker("scan not allowed by item", kItemScanAllowed);
    return;
  }
  // The join lock first, then the worker lock (the join's order).
  std::lock_guard joining(m_joinLock);
  std::lock_guard hold(m_workerLock);
  if (m_stopping.load()) {
    TraceDataControlWorker("manager stopping: no worker", 0);
    return;
  }
  if (m_started.load()) {
    TraceDataControlWorker("worker already started", 1);
    return;
  }
  if (ReadBool(kItemScanCompleted)) {
    TraceDataControlWorker("initial scan already completed", 1);
    return;
  }
  if (ReadBoolDefault(kItemNoScan, false)) {
    TraceDataControlWorker("scan refused by item", kItemNoScan);
    return;
  }
  // A worker that ended before is joined before another starts.
  if (m_worker.joinable()) m_worker.join();
  m_started.store(true);
  m_wakeRequested.store(false);
  m_scanEnded.store(false);
  m_workerSignal.Reset();
  m_workerEnded.Reset();
  TheDataControlManagerPort().SetQueueGate(DataControlQueue::Uncached, true, DataControlQueueGate);
  try {
    m_worker = std::thread([this] { WorkerProc(); });
  } catch (const std::system_error&) {
    TraceDataControlWorker("worker thread not created", 0);
    m_started.store(false);
    m_workerEnded.Set();
  }
}

void CDataControlMngr::WorkerProc() {
  DataControlManagerPort& port = TheDataControlManagerPort();
  // The fixed, removable and RAM-disk roots, in drive order.
  std::vector<std::u16string> roots;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const std::u16string root{letter, u':', u'\\'};
    const Os::UINT type = Os::GetDriveTypeW(root.c_str());
    if (type == Os::DRIVE_FIXED || type == Os::DRIVE_REMOVABLE || type == Os::DRIVE_RAMDISK) roots.push_back(root);
  }
  if (port.AnalysisAvailable()) {
    if (m_store != nullptr) {
      auto submitted = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(true));
      m_store->SetItem(0, kDataControlScanScope, kItemScanSubmitted, submitted.get(), 0);
      std::vector<std::u16string> extensions = List(0x01012026);
      const std::vector<std::u16string> more = List(0x0101202A);
      extensions.insert(extensions.end(), more.begin(), more.end());
      SetConfigTextListItem(m_store, kDataControlScanScope, kItemScanExtensions, extensions);
      m_store->SetItem(0, kDataControlScanScope, kItemScanListGiven, submitted.get(), 0);
    }
    if (!m_wakeRequested.load() && port.SubmitContentScan(roots, *this)) {
      SetDataControlScanState(1);
      // Every report and the stop signal the one event; the flags say which.
      while (!m_wakeRequested.load() && !m_scanEnded.load()) m_workerSignal.Wait(Os::kInfinite);
      if (m_wakeRequested.load()) {
        CancelScan();
      } else {
        uint32_t status = 0;
        if (port.AnalysisAvailable() && port.ContentScanStatus(&status)) {
          if (status == kScanStatusFinished) {
            SetDataControlScanState(0);
          } else {
            WriteBool(kItemScanCleared, false, true);
            WriteBool(kItemScanCompleted, true, true);
            SetDataControlScanState(2);
          }
        }
      }
    }
    port.ReleaseContentScan();
  }
  if (!port.ControllerStopping()) port.SetQueueGate(DataControlQueue::Uncached, false, nullptr);
  m_started.store(false);
  m_workerEnded.Set();
}

void CDataControlMngr::CancelScan() {
  DataControlManagerPort& port = TheDataControlManagerPort();
  if (port.AnalysisAvailable() && port.CancelContentScan()) {
    Os::Clock& clock = Os::CurrentClock();
    const uint64_t began = clock.MonotonicMilliseconds();
    uint32_t status = 0;
    while (!(port.ContentScanStatus(&status) && status == kScanStatusFinished)) {
      const uint64_t waited = clock.MonotonicMilliseconds() - began;
      if ((port.ControllerStopping() || m_stopping.load()) && waited >= kScanGiveUpMs) break;
      m_workerSignal.Wait(kScanPollMs);
    }
    TraceDataControlWorker("scan cancelled after ms", static_cast<uint32_t>(clock.MonotonicMilliseconds() - began));
  }
  SetDataControlScanState(0);
}

void CDataControlMngr::WakeDataControlWorker(uint32_t timeoutMs) {
  if (!m_started.load()) {
    TraceDataControlWorker("wake without a worker", 0);
    return;
  }
  {
    std::lock_guard hold(m_workerLock);
    m_wakeRequested.store(true);
    m_workerSignal.Set();
  }
  if (timeoutMs != 0) JoinDataControlWorker(timeoutMs);
}

void CDataControlMngr::JoinDataControlWorker(uint32_t timeoutMs) {
  // The join lock, not the worker lock: a wake must get through while the
  // join waits.
  std::lock_guard joining(m_joinLock);
  if (!m_worker.joinable()) return;
  const bool ended = m_workerEnded.Wait(timeoutMs) == Os::WaitResult::Signaled;
  TraceDataControlWorker(ended ? "worker joined OK" : "worker joined noOK", timeoutMs);
  if (!ended) {
    // Past the time-out the worker is told to end; every wait of it ends on
    // that, so the join below ends too and the thread never outlives what it
    // reaches.
    std::lock_guard hold(m_workerLock);
    m_wakeRequested.store(true);
    m_workerSignal.Set();
  }
  m_worker.join();
}

void CDataControlMngr::OnScanEnded() {
  m_scanEnded.store(true);
  m_workerSignal.Set();
}

void CDataControlMngr::OnScanProgress() { m_workerSignal.Set(); }

void CDataControlMngr::OnFileScanned(const ScannedFile& file) {
  if (file.block.empty()) return;
  TheDataControlManagerPort().ProcessScannedFile(file);
}

void CDataControlMngr::ShutdownDataControl() {
  // No worker is launched from here on; the worker is told to end before the
  // configuration threads, which may wait for it, are joined, so nothing of
  // the manager runs once this returns.
  m_stopping.store(true);
  {
    std::lock_guard hold(m_workerLock);
    m_refreshStop.store(true);
    if (m_refresh.joinable()) m_refresh.join();
  }
  WakeDataControlWorker(0);
  AwaitConfigurationThreads();
  JoinDataControlWorker(kWorkerJoinAtDestructionMs);
}

void CDataControlMngr::RestartMarkRefresh() {
  std::lock_guard hold(m_workerLock);
  m_refreshStop.store(true);
  if (m_refresh.joinable()) m_refresh.join();
  m_refreshStop.store(false);
  try {
    m_refresh = std::thread([this] { TheDataControlManagerPort().RefreshDataControlMarks(m_refreshStop); });
  } catch (const std::system_error&) {
    TraceDataControlWorker("mark refresh thread not created", 0);
  }
}

void CDataControlMngr::OnAnalysisComplete(bool working) {
  DataControlManagerPort& port = TheDataControlManagerPort();
  const bool was = m_pluginWorking.exchange(working);
  if (was && !working) {
    port.SetQueueGate(DataControlQueue::Cached, true, AnalysisDownQueueGate);
    port.SetQueueGate(DataControlQueue::Uncached, true, AnalysisDownQueueGate);
    port.WriteReportText(u"plgdlp not working???");
  } else if (!was && working) {
    port.SetQueueGate(DataControlQueue::Cached, false, nullptr);
    port.SetQueueGate(DataControlQueue::Uncached, false, nullptr);
    port.WriteReportText(u"plgdlp working again!!!");
  }
  TraceDataControlWorker("data-loss-prevention analysis working", working ? 1 : 0);
}

void CDataControlMngr::SetDataControlScanState(uint32_t state) {
  m_scanState.store(state);
  if (m_store == nullptr) return;
  auto value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(state));
  m_store->SetItem(0, 0, kItemScanState, value.get(), 0);
}

void CDataControlMngr::ResetDataControlState() {
  WriteBool(kItemScanCompleted, false, true);
  SetDataControlScanState(0);
}

}  // namespace Vexo::Controller
