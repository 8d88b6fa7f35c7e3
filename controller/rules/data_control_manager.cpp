#include "controller/rules/data_control_manager.h"

#include <algorithm>
#include <mutex>

#include "controller/rules/rules_config.h"
#include "controller/rules/rules_trace.h"
#include "controller/util/text/text_compare.h"
#include "framework/config_access.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_ptr.h"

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

std::atomic<CDataControlMngr*> g_dataControlManager{nullptr};

void TraceDataControlSeam(const char* what) {
  RulesTrace().Message(kRulesTraceSeams, Os::kTraceLevelInformation, kRulesTraceNotBuilt,
                       "{}: not built yet; nothing done", what);
}

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

CDataControlMngr* TheDataControlManager() { return g_dataControlManager.load(); }
void InstallDataControlManager(CDataControlMngr* manager) { g_dataControlManager.store(manager); }

CDataControlMngr::CDataControlMngr(IConfigurable* store) : m_store(store) {}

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
  } derived[] = {{kItemDataControlOn, any, false}, {kItemLoggingOn, logging, true}, {kItemScanSwitch, discovery, false}};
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
      const bool on = ReadBool(kItemDataControlOn);
      if (on) DeriveDataControlSwitches();
      if (on != m_dataControlOn.exchange(on)) {
        if (on) {
          WarmUpConfidentialAnalysis();
          ReadDataControlConfiguration();
          StartDataControlWorker();
        } else {
          WakeDataControlWorker(0);
        }
      }
      break;
    }
    case 0x01012026:
    case 0x0101202A:
    case 0x01012041:
    case 0x0101202F:
    case 0x01012030:
    case 0x01012031:
      ReadDataControlList(item);
      break;
    case kItemMarkSwitch:
    case kItemDiscoverySwitch:
    case kItemMailSwitch:
    case kItemContentSwitch:
    case kItemMailContentSwitch:
      DeriveDataControlSwitches();
      break;
    case 0x0402A010:
      RestartMarkRefresh();
      break;
    default:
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
  TraceDataControlSeam("WarmUpConfidentialAnalysis");
  return 0x80000104;
}
void CDataControlMngr::StartDataControlWorker() { TraceDataControlSeam("StartDataControlWorker"); }
void CDataControlMngr::WakeDataControlWorker(uint32_t /*timeoutMs*/) { TraceDataControlSeam("WakeDataControlWorker"); }
void CDataControlMngr::ShutdownDataControl() { TraceDataControlSeam("ShutdownDataControl"); }
void CDataControlMngr::RestartMarkRefresh() { TraceDataControlSeam("RestartMarkRefresh"); }
void CDataControlMngr::OnAnalysisComplete(bool /*working*/) { TraceDataControlSeam("OnAnalysisComplete"); }

void CDataControlMngr::ResetDataControlState() {
  WriteBool(kItemScanCompleted, false, true);
  m_scanState.store(0);
  if (m_store == nullptr) return;
  auto value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(0));
  m_store->SetItem(0, 0, kItemScanState, value.get(), 0);
}

}  // namespace Vexo::Controller
