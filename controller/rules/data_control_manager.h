// CDataControlMngr: the controller's share of data-loss prevention. It turns
// the data-control configuration items into the switches and lists the
// data-control operations read (discovery, marking, the extension, name and
// path lists), keeps the derived items 0x01012023, 0x01012024 and 0x0101202B
// in step with the five feature switches, and answers the configuration
// changes of its items. One instance per library, made at initialisation.
//
// The initial content scan of the local drives, the refresh of the agent's
// marked paths and the warm-up of the confidential-data engine are not built
// yet: their functions trace so and do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/configuration.h"

namespace Vexo::Controller {

// The lists the manager keeps, one per item.
inline constexpr uint32_t kDataControlListItems[] = {0x01012026, 0x0101202A, 0x01012041,
                                                     0x0101202F, 0x01012031, 0x01012030};

class CDataControlMngr {
 public:
  // `store`: the configuration store the items are read from and written
  // to (null: every item reads as false and nothing is written).
  explicit CDataControlMngr(IConfigurable* store);
  CDataControlMngr(const CDataControlMngr&) = delete;
  CDataControlMngr& operator=(const CDataControlMngr&) = delete;

  // Re-reads the published scan state and the six lists, then derives the
  // switches.
  void ReadDataControlConfiguration();
  // The five feature switches give items 0x01012023 (any), 0x01012024 (any
  // but the scan switch) and 0x0101202B (the scan switch), written only
  // where they differ, and the two switches below.
  void DeriveDataControlSwitches();
  // The change of one configuration item.
  void OnDataControlConfigChanged(uint32_t item);

  // Discovery (marks read): item 0x01012042, 0x01012043 or 0x01012045 on.
  bool IsDiscoveryOn() const { return m_marksRead.load(); }
  // Marking (content): item 0x01012042 or 0x01012045 on.
  bool IsMarkingOn() const { return m_content.load(); }
  // Whether the initial scan's worker runs (never, while it is not built).
  bool IsWorkerStarted() const { return m_started.load(); }
  bool IsDataControlOn() const { return m_dataControlOn.load(); }

  // Whether the extension (without its dot) is in the list of `item`,
  // compared without case.
  bool IsExtensionInList(uint32_t item, std::u16string_view extension) const;
  // A copy of the list of `item` (empty for another id).
  std::vector<std::u16string> List(uint32_t item) const;

  // --- Not built yet: each traces so and does nothing ---
  uint32_t WarmUpConfidentialAnalysis();
  void StartDataControlWorker();
  void WakeDataControlWorker(uint32_t timeoutMs);
  void ShutdownDataControl();
  void RestartMarkRefresh();
  void OnAnalysisComplete(bool working);
  // Item 0x01012025 off and the published scan state 0.
  void ResetDataControlState();

 private:
  bool ReadBool(uint32_t item) const;
  void WriteBool(uint32_t item, bool value, bool apply);
  void ReadDataControlList(uint32_t item);
  std::vector<std::u16string>* ListOf(uint32_t item);
  const std::vector<std::u16string>* ListOf(uint32_t item) const;

  IConfigurable* const m_store;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_marksRead{false};
  std::atomic<bool> m_content{false};
  std::atomic<bool> m_dataControlOn{false};
  std::atomic<uint32_t> m_scanState{0};
  mutable std::shared_mutex m_listLock;  // the six lists
  std::vector<std::u16string> m_lists[std::size(kDataControlListItems)];
};

// The library's manager while it lives (null before and after).
CDataControlMngr* TheDataControlManager();
void InstallDataControlManager(CDataControlMngr* manager);

}  // namespace Vexo::Controller
