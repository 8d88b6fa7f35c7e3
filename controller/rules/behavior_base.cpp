/*
 * Turns the parsed detection-settings file and the rule, behaviour, global, FWK_MEM and hook
 * configuration items into one action in force per detection id, all under one recursive lock.
 * Loading fills m_detections from the file; the store documents then set rule actions and
 * behaviour switches, and most of these steps call the derived Apply and clear the lock-plus flag.
 * The next GetLockPlusCfgString then rebuilds the summary text. RunLoadingSequence suspends Apply
 * so its steps are computed once, at its end. BaseItemChanged sends each store change to the
 * matching reload before the derived class handles it.
 */
#include "controller/rules/behavior_base.h"

#include <cstdio>
#include <cwchar>
#include <utility>

#include "controller/rules/behaviour_object_shared.h"
#include "controller/rules/rules_config.h"
#include "controller/rules/rules_trace.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/text/text_encoding.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "platform/maker/kvlalloc/allocator.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kItemCustomerAccount = 0x01012001;
constexpr uint32_t kItemDataControl = 0x01012023;
constexpr uint32_t kItemRulesDocument = 0x01012033;
constexpr uint32_t kItemBehavioursDocument = 0x01012034;
constexpr uint32_t kItemGlobalSwitch = 0x01012035;
constexpr uint32_t kItemIoaRules = 0x01015004;
constexpr uint32_t kItemIncidentRules = 0x01015005;
constexpr uint32_t kItemIoaVersion = 0x01016009;
constexpr uint32_t kItemGroups = 0x01017005;
constexpr uint32_t kItemInjection = 0x01018001;
constexpr uint32_t kItemBehaviourGate = 0x02002004;
constexpr uint32_t kItemFwkMem = 0x03017002;
constexpr uint32_t kItemPupA = 0x03070001;
constexpr uint32_t kItemPupB = 0x03070004;
constexpr uint32_t kItemPupC = 0x03070008;
constexpr uint32_t kItemAgentVersion = 0x04009015;
constexpr uint32_t kItemAnalysis = 0x0400902B;
constexpr uint32_t kItemAudit = 0x04009079;
constexpr uint32_t kItemVulnerableDrivers = 0x0401701E;
constexpr uint32_t kItemTamperMode = 0x04026010;

constexpr uint32_t kAutorunDetection = 0x0190E882;
constexpr uint32_t kAccountBoundDetection = 0x012A5C16;

// Items whose change only makes the lock-plus string stale.
constexpr uint32_t kLockPlusItems[] = {0x01015004, 0x01015005, 0x01016009, 0x01017005, 0x03070001, 0x03070004,
                                       0x03070008, 0x0400902B, 0x0400905B, 0x04009079, 0x0401701E, 0x04026010};

// Position is the rule index: the Id text "1" is index 0 and "7" is index 6, both when parsing the
// rules document and when printing the lock-plus string.
constexpr const char* kRuleNames[] = {"1", "2", "3", "4", "5", "6", "7"};
// Position plus kSwitchBehaviour1000 gives the switch slot, so "1000" is slot 2 and "1007" is slot
// 9.
constexpr const char* kBehaviourIds[] = {"1000", "1001", "1002", "1003", "1004", "1005", "1006", "1007"};
// Switches printed in the lock-plus string, with their names.
struct PrintedSwitch {
  int index;
  const char* name;
};
// Slots 1 (rule 4) and 10 (NTVDM check) are not printed.
constexpr PrintedSwitch kPrintedSwitches[] = {{0, "FWK_MEM"}, {2, "1000"}, {3, "1001"}, {4, "1002"}, {5, "1003"},
                                              {6, "1004"},    {7, "1005"}, {8, "1006"}, {9, "1007"}};

constexpr char16_t kNtvdmVariable[] = u"CHECK_FOR_NE_PROCESS";
constexpr char16_t kNtvdmPattern[] = u"*\\ntvdm.exe";

constexpr size_t kLockPlusPieceLimit = 127;

// One lock-plus piece, cut at 127 characters.
void AppendPiece(std::u16string& text, std::u16string piece) {
  if (piece.size() > kLockPlusPieceLimit) piece.resize(kLockPlusPieceLimit);
  text += piece;
}

// Gives ",name|value", or "name|value" with no leading comma when first is set. For example
// ("GLB", 1, true) gives "GLB|1" and ("3", 2) gives ",3|2". snprintf cuts anything past the
// 160-byte buffer before AppendPiece applies its own limit.
std::u16string NumberPiece(const char* name, long long value, bool first = false) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%s%s|%lld", first ? "" : ",", name, value);
  return Utf8ToUtf16(buffer);
}

// Always has a leading comma; the value is inserted as read, with no escaping of ',' or '|'.
std::u16string TextPiece(const char* name, const std::u16string& value) {
  return u"," + Utf8ToUtf16(name) + u"|" + value;
}

// Exact, case-sensitive linear search. For example "1003" in kBehaviourIds gives 3; text that is
// not listed gives -1.
int32_t IndexOfText(const std::string& text, const char* const* texts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (text == texts[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace

CBehaviorBase::CBehaviorBase(IConfigurable* store, std::string excludedAccountId)
    : m_store(store), m_excludedAccountId(std::move(excludedAccountId)) {}

CBehaviorBase::~CBehaviorBase() = default;

void CBehaviorBase::LoadDetectionSettings() {
  // The reader's buffer is copied and released with Pfree; a null result leaves the text empty.
  char* plain = ReadEncipheredDataFile(GetDetectionFileName(), 0);
  std::string text;
  if (plain != nullptr) {
    text = plain;
    Pfree(plain);
  }
  LoadDetectionSettingsText(std::move(text));
}

void CBehaviorBase::LoadDetectionSettingsText(std::string text) {
  {
    std::lock_guard guard(m_lock);
    m_settingsText = std::move(text);
    DetectionMap detections;
    NotificationIdSet notifications;
    NotificationIdSet decorations;
    // On empty text or a failed parse, the detections and both id sets from the previous load are
    // kept, and the trace reports that kept count.
    if (!m_settingsText.empty() && ParseDetectionSettings(m_settingsText, &detections, &notifications, &decorations)) {
      m_detections = std::move(detections);
      m_notificationIds = std::move(notifications);
      m_decorationIds = std::move(decorations);
    }
    RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelInformation, kRulesTraceSettingsRead, "{}: {} detections",
                         GetDetectionFileName(), m_detections.size());
  }
  // Runs after the lock is released; it writes only atomics. Behaviour switches set by an earlier
  // behaviours document go back to their defaults here, until that document is applied again.
  SetDefaultBehaviourSwitches();
}

void CBehaviorBase::SetDefaultBehaviourSwitches() {
  // Only the eight behaviour slots (2..9) are reset; the FWK_MEM and rule-4 slots keep their
  // values, and the NTVDM check is then forced on.
  for (int index = kSwitchBehaviour1000; index <= kSwitchBehaviour1007; ++index) {
    const bool on = index >= kSwitchBehaviour1000 + 2 && index <= kSwitchBehaviour1000 + 6;  // "1002".."1006"
    m_behaviourSwitches[static_cast<size_t>(index)].store(on ? 1 : 0);
  }
  m_behaviourSwitches[kSwitchNtvdmCheck].store(1);
}

void CBehaviorBase::RunLoadingSequence() {
  // The header describes every Apply as held back while suspended, so only the Apply after
  // suspension is lifted computes and publishes.
  SetApplySuspended(true);
  Apply();
  ReadGlobalSwitch();
  LoadRulesXml();
  LoadBehaviorsXml();
  if (m_store != nullptr) {
    bool value = false;
    // Each decision switch changes only on a successful read; a failed read leaves the previous
    // value, initially 0.
    if (Succeeded(ReadStoreBool(m_store, kItemDefaultDecisionSwitch, &value))) m_defaultDecisionSwitch.store(value);
    if (Succeeded(ReadStoreBool(m_store, kItemRuleDecisionSwitch, &value))) m_ruleDecisionSwitch.store(value);
  }
  ReadFwkMemSwitch();
  UpdateLists();
  LoadExclusions();
  SetApplySuspended(false);
  Apply();
  // Published after the final Apply so the filter variable matches the behaviour switches just
  // loaded.
  PublishNtvdmCheck();
}

// Each detection starts from its file action, or from the rule's default when unset. It then
// passes gates that can only zero it: minimum agent version (byte-wise string comparison), data
// control, the hook gate, the rule's own action, its behaviour switch and the account exclusion. A
// nonzero result may finally be replaced by the hooks configuration. The rule step replaces the
// action instead of combining with it: file action Block on a rule whose document action is Notify
// ends as Notify.
void CBehaviorBase::ComputeEffectiveDetections() {
  // Configuration reads first: no store call runs under the lock here.
  const std::string agentVersion = Utf16ToUtf8(ReadManagerString(kItemAgentVersion, u""));
  const bool dataControlOn = ReadManagerBool(kItemDataControl, false);
  // The account is read only when an excluded id was given.
  const std::string account =
      m_excludedAccountId.empty() ? std::string() : Utf16ToUtf8(ReadManagerString(kItemCustomerAccount, u""));

  // One hold of the lock for the whole pass: a reader sees the old or the new
  // actions, never a mixture.
  std::lock_guard guard(m_lock);
  const bool global = m_globalSwitch.load() != 0;
  std::map<uint32_t, EffectiveDetection> effective;
  for (auto& [id, setting] : m_detections) {
    const int32_t rule = setting.ruleIndex;
    const bool hook = IsHookRule(rule);
    uint8_t a = setting.fileAction;
    if (a == kActionNotSet) a = DefaultRuleAction(rule);
    if (a != 0 && !setting.minVersion.empty() && agentVersion < setting.minVersion) a = 0;
    if (a != 0 && setting.requiresDataControl && !dataControlOn) a = 0;
    if (a != 0 && hook) a = GateValue(a);
    // Rule index -1, or any index outside 0..6, skips this step and keeps the earlier action.
    if (a != 0 && rule >= 0 && rule < kRuleCount) a = global ? m_ruleActions[static_cast<size_t>(rule)] : 0;
    // A behaviour index outside the switch range means the detection has no behaviour gate.
    if (a != 0 && setting.behaviourIndex >= 0 && setting.behaviourIndex < kBehaviourSwitchCount) {
      if (!global || m_behaviourSwitches[static_cast<size_t>(setting.behaviourIndex)].load() == 0) a = 0;
    }
    // An unset account constant disables the rule instead of matching every
    // empty account text.
    if (a != 0 && id == kAccountBoundDetection && !m_excludedAccountId.empty() && account == m_excludedAccountId) a = 0;
    // Only reached for a nonzero action, so a gated-off detection stays 0. An override in the hook
    // record wins. Otherwise the first group, in the container's order, whose name set is empty
    // (no listed names) gives the action.
    if (a != 0) {
      auto record = m_hooksConfiguration.records.find(id);
      if (record != m_hooksConfiguration.records.end()) {
        if (record->second.overrideAction != kActionNotSet) {
          a = record->second.overrideAction;
        } else {
          for (const auto& [groupAction, names] : record->second.groups) {
            if (names.empty()) {
              a = groupAction;
              break;
            }
          }
        }
      }
    }
    // Both results are kept: GetDetectionAction reads effectiveAction in m_detections, while
    // GetDetectionRuleIndex and EffectiveDetections read the rebuilt map.
    effective[id] = EffectiveDetection{a, rule, hook};
    setting.effectiveAction = a;
  }
  // The whole map is replaced, so ids no longer in m_detections disappear from it.
  m_effectiveDetections = std::move(effective);
}

uint8_t CBehaviorBase::GetDetectionAction(uint32_t detectionId) const {
  std::lock_guard guard(m_lock);
  auto entry = m_detections.find(detectionId);
  // An unknown id gives kActionNotSet, not 0.
  return entry == m_detections.end() ? kActionNotSet : entry->second.effectiveAction;
}

int32_t CBehaviorBase::GetDetectionRuleIndex(uint32_t detectionId) const {
  std::lock_guard guard(m_lock);
  auto entry = m_effectiveDetections.find(detectionId);
  return entry == m_effectiveDetections.end() ? -1 : entry->second.ruleIndex;
}

uint8_t CBehaviorBase::RuleAction(int index) const {
  std::lock_guard guard(m_lock);
  // No bounds check: the index must be in 0..kRuleCount-1.
  return m_ruleActions[static_cast<size_t>(index)];
}

std::map<uint32_t, EffectiveDetection> CBehaviorBase::EffectiveDetections() const {
  std::lock_guard guard(m_lock);
  return m_effectiveDetections;
}

DetectionMap CBehaviorBase::Detections() const {
  std::lock_guard guard(m_lock);
  return m_detections;
}

HookExclusionState CBehaviorBase::HooksConfiguration() const {
  std::lock_guard guard(m_lock);
  return m_hooksConfiguration;
}

void CBehaviorBase::SetAutorunDetectionListener(std::function<void()> listener) {
  std::lock_guard guard(m_lock);
  m_autorunListener = std::move(listener);
}

void CBehaviorBase::NotifyAutorunDetectionChanged() {
  // The listener is copied under the lock and called after the lock is released, so a slow
  // listener does not hold up other threads.
  std::function<void()> listener;
  {
    std::lock_guard guard(m_lock);
    listener = m_autorunListener;
  }
  if (listener) {
    listener();
  } else {
    // Before the monitoring rules are installed, or after they are gone.
    RulesTrace().Message(kRulesTraceDocuments, Os::kTraceLevelInformation, kRulesTraceNoMonitoringRules,
                         "OnAutorunDetectionChanged: no monitoring rules installed, nothing published (detection {})",
                         kAutorunDetection);
  }
}

// Returns the store's failure status, or VEXO_E_FAIL when the value is unchanged. BaseItemChanged
// therefore notifies the autorun listener only on a real change.
uint32_t CBehaviorBase::ReadGlobalSwitch() {
  bool value = false;
  const uint32_t status = ReadStoreBool(m_store, kItemGlobalSwitch, &value);
  if (Failed(status)) return status;
  if (static_cast<uint8_t>(value) == m_globalSwitch.load()) return VEXO_E_FAIL;
  m_globalSwitch.store(value ? 1 : 0);
  Apply();
  ClearLockPlusBuilt();
  return status;
}

// The store is read before the null check; with a null store the read status is returned
// unchanged. An empty document returns success and changes nothing. Apply and clearing the
// lock-plus flag happen only after a successful parse.
uint32_t CBehaviorBase::LoadRulesXml() {
  std::u16string document;
  const uint32_t status = ReadStoreText(m_store, kItemRulesDocument, &document);
  if (m_store == nullptr) return status;
  if (Failed(status) || document.empty()) return status;
  std::string utf8;
  if (!ToUtf8Document(document, &utf8)) return VEXO_E_RETRY_LATER;
  const uint32_t result = ParseRulesXml(utf8);
  if (Succeeded(result)) {
    Apply();
    ClearLockPlusBuilt();
  }
  return result;
}

// Version may appear anywhere among the root's children, but only a Version seen before the Rules
// element counts; otherwise the first rule fails with VEXO_E_WRONG_VERSION. There is no rollback:
// rules stored before a failing rule keep their new values.
uint32_t CBehaviorBase::ParseRulesXml(std::string_view text) {
  XmlDocument document(text);
  KvlXmlNode* root = document.Root();
  if (root == nullptr) return VEXO_E_RETRY_LATER;
  std::lock_guard guard(m_lock);
  int32_t version = 0;
  for (KvlXmlNode* node = XML_NodeFirstChild(root); node != nullptr; node = XML_NodeNext(node)) {
    if (IsElementNamed(node, "Version")) {
      version = ElementInteger(node);
    } else if (IsElementNamed(node, "Rules")) {
      for (KvlXmlNode* rule = XML_NodeFirstChild(node); rule != nullptr; rule = XML_NodeNext(rule)) {
        // Nodes without a name are skipped.
        if (XML_NodeName(rule) == nullptr) continue;
        std::string id;
        std::string action;
        for (KvlXmlNode* child = XML_NodeFirstChild(rule); child != nullptr; child = XML_NodeNext(child)) {
          if (IsElementNamed(child, "Id")) id = ElementText(child);
          if (IsElementNamed(child, "Action")) action = ElementText(child);
        }
        if (version != 1) return VEXO_E_WRONG_VERSION;
        const int32_t index = IndexOfText(id, kRuleNames, std::size(kRuleNames));
        const uint8_t value = ActionFromKeyword(action.c_str(), false);
        // An Id that is not listed, or an action above kActionDump, ends the parse with
        // VEXO_E_RETRY_LATER.
        if (index < 0 || value > kActionDump) return VEXO_E_RETRY_LATER;
        m_ruleActions[static_cast<size_t>(index)] = value;
        // Rules "1" and "2" share one flag, so whichever comes later in the document sets it. Rule
        // "3" sets its own flag, and rule "4" is mirrored into the rule-4 switch slot.
        if (index == 0 || index == 1) m_rule12On = value != 0;
        if (index == 2) m_rule3On = value != 0;
        if (index == 3) m_behaviourSwitches[kSwitchRule4].store(value != 0);
      }
    }
  }
  // Also 0 when the document has no Rules element.
  return 0;
}

uint32_t CBehaviorBase::LoadBehaviorsXml() {
  std::u16string document;
  const uint32_t status = ReadStoreText(m_store, kItemBehavioursDocument, &document);
  if (m_store == nullptr) return status;
  if (Failed(status) || document.empty()) return status;
  return ApplyBehaviorsXml(document);
}

// The converted text is parsed once here only to reject broken XML before the lock is taken, then
// parsed again inside. Defaults are restored under the same lock first, so behaviours missing from
// the document end at their defaults.
uint32_t CBehaviorBase::ApplyBehaviorsXml(std::u16string_view document) {
  std::string utf8;
  if (!ToUtf8Document(document, &utf8) || !XmlDocument(utf8).Parsed()) return VEXO_E_RETRY_LATER;
  uint32_t result = 0;
  {
    std::lock_guard guard(m_lock);
    SetDefaultBehaviourSwitches();
    result = ParseBehaviorsXml(utf8);
  }
  // On failure nothing is published; the switches may hold defaults plus the entries read before
  // the failing one.
  if (Succeeded(result)) {
    // The gate item is written as 1 when the global switch is off or behaviour "1007" is off,
    // otherwise as 0.
    const bool gate = m_globalSwitch.load() == 0 || m_behaviourSwitches[kSwitchBehaviour1007].load() == 0;
    SetConfigUInt(0, kItemBehaviourGate, gate ? 1 : 0);  // a failed write is not reported
    ClearLockPlusBuilt();
    Apply();
    PublishNtvdmCheck();
  }
  return result;
}

// The caller holds m_lock. The outer loop stops at the first error, and the inner break leaves the
// current Behaviors element.
uint32_t CBehaviorBase::ParseBehaviorsXml(std::string_view text) {
  XmlDocument document(text);
  KvlXmlNode* root = document.Root();
  if (root == nullptr) {
    Reset();
    return VEXO_E_RETRY_LATER;
  }
  int32_t version = 0;
  bool hooksSeen = false;
  uint32_t result = 0;
  for (KvlXmlNode* node = XML_NodeFirstChild(root); node != nullptr && Succeeded(result); node = XML_NodeNext(node)) {
    if (IsElementNamed(node, "Version")) {
      version = ElementInteger(node);
    } else if (IsElementNamed(node, "Behaviors")) {
      for (KvlXmlNode* item = XML_NodeFirstChild(node); item != nullptr; item = XML_NodeNext(item)) {
        if (XML_NodeName(item) == nullptr) continue;
        std::string id;
        bool enabled = false;
        for (KvlXmlNode* child = XML_NodeFirstChild(item); child != nullptr; child = XML_NodeNext(child)) {
          if (IsElementNamed(child, "Id")) id = ElementText(child);
          // Only the exact text "true" turns a behaviour on; a missing Enabled or any other text
          // means off.
          if (IsElementNamed(child, "Enabled")) enabled = ElementText(child) == "true";
        }
        if (version != 1) {
          result = VEXO_E_WRONG_VERSION;
          break;
        }
        const int32_t index = IndexOfText(id, kBehaviourIds, std::size(kBehaviourIds));
        if (index < 0) {
          result = VEXO_E_RETRY_LATER;
          break;
        }
        m_behaviourSwitches[static_cast<size_t>(kSwitchBehaviour1000 + index)].store(enabled ? 1 : 0);
      }
    } else if (IsElementNamed(node, "HooksConfiguration")) {
      hooksSeen = true;
      HookExclusionState fresh = ParseHooksConfiguration(node);
      // The new state is parsed before the virtual Reset and then replaces the reset state. With
      // several HooksConfiguration elements, the last one wins.
      Reset();
      m_hooksConfiguration = std::move(fresh);
    }
  }
  // A document without a HooksConfiguration element leaves the hooks configuration as Reset sets
  // it.
  if (!hooksSeen) Reset();
  return result;
}

// Without a ready manager store it returns VEXO_E_NOT_READY and leaves the switch alone. Unlike
// the global switch, it applies even when the value is unchanged.
uint32_t CBehaviorBase::ReadFwkMemSwitch() {
  if (ReadyManagerStore() == nullptr) return VEXO_E_NOT_READY;
  bool value = false;
  const uint32_t status = ReadManagerBoolStatus(kItemFwkMem, &value);
  if (Failed(status)) return status;
  m_behaviourSwitches[kSwitchFwkMem].store(value ? 1 : 0);
  Apply();
  ClearLockPlusBuilt();
  return 0;
}

void CBehaviorBase::PublishNtvdmCheck() {
  // Clearing first means that turning the switch off removes the pattern rather than leaving the
  // old one in place.
  ClearFilterVariable(kNtvdmVariable, kFilterValueText);
  if (m_behaviourSwitches[kSwitchNtvdmCheck].load() != 0) SetFilterVariableString(kNtvdmVariable, kNtvdmPattern);
}

const char16_t* CBehaviorBase::GetLockPlusCfgString() {
  std::lock_guard guard(m_lock);
  if (!m_lockPlusBuilt.load()) {
    // Marked first: a change during the build clears it again.
    m_lockPlusBuilt.store(true);
    // BuildLockPlusCfgString takes the same recursive lock again on this thread.
    BuildLockPlusCfgString();
  }
  // Callers keep the pointer without a lock while other threads rebuild the
  // string: every text handed out is kept, once per distinct text, until
  // the object goes. A kept text is never changed, and the set's elements
  // never move.
  return m_lockPlusTextsHandedOut.insert(m_lockPlusText).first->c_str();
}

// The pieces come in a fixed order: GLB first, then rules 1..7, the printed switches, then the
// manager items. For example, with the global switch on and all rule actions 0 the text begins
// "GLB|1,1|0,2|0". Unlike ComputeEffectiveDetections, these store reads run while the lock is
// held.
void CBehaviorBase::BuildLockPlusCfgString() {
  std::lock_guard guard(m_lock);
  std::u16string text;
  AppendPiece(text, NumberPiece("GLB", m_globalSwitch.load(), true));
  for (int rule = 0; rule < kRuleCount; ++rule) AppendPiece(text, NumberPiece(kRuleNames[rule], m_ruleActions[rule]));
  for (const PrintedSwitch& entry : kPrintedSwitches) {
    AppendPiece(text, NumberPiece(entry.name, m_behaviourSwitches[static_cast<size_t>(entry.index)].load()));
  }
  AppendPiece(text, NumberPiece("AE", ReadHookSwitch() ? 1 : 0));
  AppendPiece(text, NumberPiece("AM", ReadHookMode()));
  AppendPiece(text, NumberPiece("INJ", ReadManagerBool(kItemInjection, false)));
  AppendPiece(text, NumberPiece("MITRE", ReadManagerBool(kItemMitre, false)));
  AppendPiece(text, TextPiece("IOAR", ReadManagerString(kItemIoaVersion, u"0")));
  AppendPiece(text, TextPiece("TTPR", ReadManagerString(kItemIoaRules, u"0")));
  AppendPiece(text, NumberPiece("AUDIT", ReadManagerBool(kItemAudit, false)));
  AppendPiece(text, NumberPiece("GRP", ReadManagerBool(kItemGroups, true)));
  // PUP prints 0 only when item A is on together with B or C; otherwise it prints 1.
  const bool pupOff =
      ReadManagerBool(kItemPupA, false) && (ReadManagerBool(kItemPupB, false) || ReadManagerBool(kItemPupC, false));
  AppendPiece(text, NumberPiece("PUP", pupOff ? 0 : 1));
  AppendPiece(text, TextPiece("INCR", ReadManagerString(kItemIncidentRules, u"0")));
  AppendPiece(text, NumberPiece("DRVVUL", ReadManagerInt64(kItemVulnerableDrivers, 0)));
  AppendPiece(text, NumberPiece("AV", ReadManagerBool(kItemAnalysis, false)));
  // A u32 item printed as the 32-bit signed number it reads as (0xFFFFFFFF
  // is -1), like the hook mode.
  AppendPiece(text, NumberPiece("TM", static_cast<int32_t>(ReadManagerUInt(kItemTamperMode, 0))));
  bool dataControl = false;
  // A failed read prints 0.
  if (Failed(ReadStoreBool(m_store, kItemDataControl, &dataControl))) dataControl = false;
  AppendPiece(text, NumberPiece("DLP", dataControl));
  m_lockPlusText = std::move(text);
}

// Items handled in the switch return early; any other item only clears the lock-plus flag, and
// only when it is in kLockPlusItems.
void CBehaviorBase::BaseItemChanged(uint32_t item) {
  switch (item) {
    case kItemDataControl:
      Apply();
      // Apply recomputes first; Push then republishes the derived configuration.
      Push();
      ClearLockPlusBuilt();
      return;
    case kItemDefaultDecisionSwitch:
    case kItemRuleDecisionSwitch: {
      bool value = false;
      // Decision switches are only stored; nothing is recomputed or republished.
      if (m_store != nullptr && Succeeded(ReadStoreBool(m_store, item, &value))) {
        (item == kItemDefaultDecisionSwitch ? m_defaultDecisionSwitch : m_ruleDecisionSwitch).store(value);
      }
      return;
    }
    case kItemRulesDocument:
      // The rules document notifies the autorun listener only after a successful load; the
      // behaviours document below never does.
      if (Succeeded(LoadRulesXml())) NotifyAutorunDetectionChanged();
      return;
    case kItemBehavioursDocument:
      LoadBehaviorsXml();
      return;
    case kItemGlobalSwitch:
      if (Succeeded(ReadGlobalSwitch())) NotifyAutorunDetectionChanged();
      return;
    case kItemFwkMem:
      ReadFwkMemSwitch();
      return;
    default:
      break;
  }
  for (uint32_t lockPlusItem : kLockPlusItems) {
    if (item == lockPlusItem) ClearLockPlusBuilt();
  }
}

}  // namespace Vexo::Controller
