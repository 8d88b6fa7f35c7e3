/*
 * Supplies the hooking generation that keeps a single anti-exploit document. Apply recomputes the
 * effective detections unless suspended, then BuildAndPublishAeConfig turns the hook-rule results,
 * application exclusions and hooks configuration into m_aeState. That state is written with the
 * excluded paths and published as a configuration string. Rule indexes -1..2 count as hook rules:
 * the action-mode item gives their default and the hook switch gates them. OnItemChanged always
 * runs BaseItemChanged first and then refreshes whichever R15 item changed.
 */
#include "controller/rules/behavior_r15.h"

#include <cstdlib>
#include <utility>

#include "controller/rules/behaviour_object_shared.h"
#include "controller/rules/hook_documents.h"
#include "controller/rules/rules_config.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/paths/canonical_path_lists.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kItemExcludedPaths = 0x01012014;
constexpr uint32_t kItemHookSwitch = 0x01012027;
constexpr uint32_t kItemHookActionMode = 0x01012028;
constexpr uint32_t kItemHookProcessList = 0x01012036;
constexpr uint32_t kItemAeExclusions = 0x01012047;
constexpr uint32_t kItemAnalysisProfile = 0x0400905B;
constexpr uint32_t kStrongInjectProfile = 7351;

}  // namespace

CBehaviorR15::CBehaviorR15(IConfigurable* store, std::string excludedAccountId)
    : CBehaviorBase(store, std::move(excludedAccountId)) {}

// Inside the destructor the call resolves to this class's Reset, which takes the lock.
CBehaviorR15::~CBehaviorR15() { Reset(); }

void CBehaviorR15::Apply() {
  if (ApplySuspended()) return;
  ComputeEffectiveDetections();
  BuildAndPublishAeConfig();
}

// Republishes from the current effective detections without recomputing them, and ignores
// suspension.
void CBehaviorR15::Push() { BuildAndPublishAeConfig(); }

void CBehaviorR15::ReadHookActionMode() {
  uint32_t value = 0;
  uint8_t mode = 2;
  // Store value 1 gives mode 2, value 2 gives mode 1, and any other value gives 0. A failed read
  // leaves mode 2.
  if (Succeeded(ReadStoreUInt(m_store, kItemHookActionMode, &value))) mode = value == 1 ? 2 : value == 2 ? 1 : 0;
  m_hookActionMode.store(mode);
}

// Runs the hook-switch handling (store read, mirror, publish) and reads the action mode before
// Apply. The behaviours document is loaded last and applies again on success.
void CBehaviorR15::OnServiceInitEnd() {
  OnItemChanged(0, kItemHookSwitch);
  BaseItemChanged(kItemHookActionMode);
  ReadHookActionMode();
  Apply();
  LoadBehaviorsXml();
}

std::vector<uint32_t> CBehaviorR15::GetWatchedItems() const {
  return {kItemHookProcessList, kItemHookSwitch, kItemHookActionMode, kItemAeExclusions};
}

std::vector<uint32_t> CBehaviorR15::GetHandledCodes() { return {0x00200060, 0x00200062}; }

std::vector<uint32_t> CBehaviorR15::GetSecondaryCodes() const { return {0x00200061}; }

std::vector<std::u16string> CBehaviorR15::GetHelperModules() const {
  return {u"KVXAEDump64.dll", u"KVXAEInj64.dll", u"KVXAEInj32.dll"};
}

// Entries are joined with '|' and split again, so one entry holding "a.exe|b.exe" yields two
// names. For example {"a.exe|b.exe", "c.exe"} gives {"A.EXE", "B.EXE", "C.EXE"}. Consecutive bars
// insert an empty name; a trailing bar does not. A failed read empties the set. Nothing is
// republished here.
uint32_t CBehaviorR15::UpdateLists() {
  std::vector<std::u16string> values;
  std::set<std::u16string> names;
  if (Succeeded(ReadStoreStringList(m_store, kItemHookProcessList, &values))) {
    std::u16string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) joined += u'|';
      joined += values[i];
    }
    size_t start = 0;
    for (size_t bar = joined.find(u'|'); bar != std::u16string::npos; bar = joined.find(u'|', start)) {
      names.insert(ProcessLocale::ToUpper(std::u16string_view(joined).substr(start, bar - start)));
      start = bar + 1;
    }
    if (start < joined.size()) names.insert(ProcessLocale::ToUpper(std::u16string_view(joined).substr(start)));
  }
  std::lock_guard guard(m_lock);
  m_hookProcessNames = std::move(names);
  return 0;
}

uint32_t CBehaviorR15::LoadExclusions() {
  std::u16string document;
  const uint32_t status = ReadStoreText(m_store, kItemAeExclusions, &document);
  if (Failed(status) || document.empty()) return status;
  return ParseAeExclusionsXml(document);
}

// Both exclusion maps are cleared before parsing, so a failing document leaves only the entries
// read before the failure. An empty Version text counts as -1, which fails the first entry.
uint32_t CBehaviorR15::ParseAeExclusionsXml(std::u16string_view document) {
  std::string utf8;
  if (!ToUtf8Document(document, &utf8)) return VEXO_E_RETRY_LATER;
  XmlDocument parsed(utf8);
  KvlXmlNode* root = parsed.Root();
  if (root == nullptr) return VEXO_E_RETRY_LATER;
  uint32_t result = 0;
  {
    std::lock_guard guard(m_lock);
    m_appCrcExclusions.clear();
    m_appNameExclusions.clear();
    int32_t version = -1;
    for (KvlXmlNode* node = XML_NodeFirstChild(root); node != nullptr && Succeeded(result); node = XML_NodeNext(node)) {
      if (IsElementNamed(node, "Version")) {
        const std::string text = ElementText(node);
        version = text.empty() ? -1 : ElementInteger(node);
      } else if (IsElementNamed(node, "Exclusions")) {
        for (KvlXmlNode* entry = XML_NodeFirstChild(node); entry != nullptr; entry = XML_NodeNext(entry)) {
          if (XML_NodeName(entry) == nullptr) continue;
          if (version != 1) {
            result = VEXO_E_WRONG_VERSION;
            break;
          }
          bool haveApplication = false;
          bool haveId = false;
          std::string application;
          std::string detection;
          for (KvlXmlNode* child = XML_NodeFirstChild(entry); child != nullptr; child = XML_NodeNext(child)) {
            if (IsElementNamed(child, "Application")) {
              haveApplication = true;
              application = ElementText(child);
            } else if (IsElementNamed(child, "DetectionId")) {
              haveId = true;
              detection = ElementText(child);
            }
          }
          if (!haveApplication || !haveId) {
            result = VEXO_E_RETRY_LATER;
            break;
          }
          // strtoul returns 0 for text that is not a number, so such entries land under id 0.
          const uint32_t id = static_cast<uint32_t>(std::strtoul(detection.c_str(), nullptr, 10));
          const std::u16string name = Utf8ToUtf16(application);
          m_appCrcExclusions[id].insert(ProcessNameChecksum(name));
          // The checksum set feeds the notify group of the hook records; the uppercase names are
          // published as console exclusions.
          m_appNameExclusions[id].insert(ProcessLocale::ToUpper(name));
        }
      }
    }
  }
  // Recomputed and published even when the parse failed, as long as Apply is not suspended.
  if (!ApplySuspended()) {
    ComputeEffectiveDetections();
    BuildAndPublishAeConfig();
  }
  return result;
}

// The scope argument is ignored.
void CBehaviorR15::OnItemChanged(int32_t, uint32_t item) {
  BaseItemChanged(item);
  switch (item) {
    case kItemHookProcessList:
      UpdateLists();
      Apply();
      break;
    case kItemExcludedPaths: {
      std::vector<std::u16string> canonical;
      if (Succeeded(ReadStoreStringList(m_store, kItemExcludedPaths, &canonical))) {
        std::vector<std::u16string> real;
        // The stored canonical paths are converted before use; after a failed read the previous
        // paths are kept and still published.
        DecanonizePathList(canonical, real, nullptr);
        std::lock_guard guard(m_lock);
        m_excludedPaths = std::move(real);
      }
      BuildAndPublishAeConfig();
      break;
    }
    case kItemHookSwitch: {
      bool value = false;
      // A failed read counts as off. The value is mirrored into the manager store when that store
      // is ready.
      if (Failed(ReadStoreBool(m_store, kItemHookSwitch, &value))) value = false;
      m_hookSwitch.store(value ? 1 : 0);
      if (IConfigurable* service = ReadyManagerStore(); service != nullptr) {
        auto mirror = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(value));
        service->SetItem(0, 0, kItemHookSwitchMirror, mirror.get(), 0);
      }
      Apply();
      ClearLockPlusBuilt();
      // Apply already publishes unless suspended; this call publishes even while Apply is
      // suspended.
      BuildAndPublishAeConfig();
      break;
    }
    case kItemHookActionMode:
    // An analysis-profile change is treated like an action-mode change: the mode is reread, Apply
    // runs and the behaviours document is reapplied.
    case kItemAnalysisProfile:
      ReadHookActionMode();
      Apply();
      LoadBehaviorsXml();
      break;
    case kItemAeExclusions: {
      std::u16string document;
      if (Succeeded(ReadStoreText(m_store, kItemAeExclusions, &document)) && !document.empty()) {
        ParseAeExclusionsXml(document);  // recomputes and republishes
      } else if (!ApplySuspended()) {
        ComputeEffectiveDetections();
        BuildAndPublishAeConfig();
      }
      break;
    }
    case kItemMitre:
      Apply();
      ClearLockPlusBuilt();
      break;
    default:
      break;
  }
}

// Detections with no rule (-1) count as hook rules too, so the hook switch gates them and they get
// the hook-mode default.
bool CBehaviorR15::IsHookRule(int32_t ruleIndex) const { return ruleIndex >= -1 && ruleIndex <= 2; }

uint8_t CBehaviorR15::DefaultRuleAction(int32_t ruleIndex) const {
  return IsHookRule(ruleIndex) ? m_hookActionMode.load() : kActionBlock;
}

// With the hook switch off, every hook rule ends at 0.
uint8_t CBehaviorR15::GateValue(uint8_t action) const { return m_hookSwitch.load() != 0 ? action : 0; }

bool CBehaviorR15::ReadHookSwitch() const {
  bool value = false;
  return Succeeded(ReadStoreBool(m_store, kItemHookSwitch, &value)) && value;
}

int32_t CBehaviorR15::ReadHookMode() const {
  uint32_t value = 1;
  // Returns the raw stored value, not the mapping used by ReadHookActionMode; a failed read gives
  // 1.
  return Succeeded(ReadStoreUInt(m_store, kItemHookActionMode, &value)) ? static_cast<int32_t>(value) : 1;
}

void CBehaviorR15::Reset() {
  std::lock_guard guard(m_lock);
  m_hooksConfiguration = HookExclusionState{};
  m_hooksConfiguration.version = 3;
}

// Manager items are read before the lock is taken. Inject mode is 3 when MITRE is on, when rule 3
// is on with the global switch on, or under the strong profile; otherwise it is 2 when rule 1 or 2
// is on, else 1. Only hook-rule detections get records. A nonzero action puts that id's
// application checksums in a notify group. It always returns true.
bool CBehaviorR15::BuildAndPublishAeConfig() {
  const bool mitre = ReadManagerBool(kItemMitre, false);
  const bool strongProfile = ReadManagerUInt(kItemAnalysisProfile, 0) == kStrongInjectProfile;
  std::lock_guard guard(m_lock);
  m_aeState = HookExclusionState{};
  m_aeState.version = 3;
  if (mitre || (m_rule3On != 0 && m_globalSwitch.load() != 0) || strongProfile) {
    m_aeState.injectMode = 3;
  } else {
    m_aeState.injectMode = m_rule12On != 0 ? 2 : 1;
  }
  for (const auto& [id, detection] : m_effectiveDetections) {
    if (!detection.hookRule) continue;
    ExclusionRecord record;
    record.detectionId = id;
    record.overrideAction = detection.action;
    if (detection.action != 0) {
      auto crcs = m_appCrcExclusions.find(id);
      if (crcs != m_appCrcExclusions.end()) {
        record.groupCount = 1;
        record.groups[kActionNotify] = crcs->second;
      }
    }
    m_aeState.records.emplace(id, std::move(record));
  }
  // Hook groups are merged only into records whose action is nonzero. An empty checksum set means
  // everything: the record collapses to that single group with groupCount 1. For example notify
  // {c1} merged with block {} becomes just block {}. A new non-empty group adds 1 to groupCount,
  // and an existing one takes the union of checksums.
  for (const auto& [id, hookRecord] : m_hooksConfiguration.records) {
    auto target = m_aeState.records.find(id);
    if (target == m_aeState.records.end() || target->second.overrideAction == 0) continue;
    ExclusionRecord& record = target->second;
    for (const auto& [groupAction, checksums] : hookRecord.groups) {
      auto group = record.groups.find(groupAction);
      if (group == record.groups.end()) {
        if (checksums.empty()) {
          record.groups.clear();
          record.groupCount = 1;
        } else {
          ++record.groupCount;
        }
        record.groups[groupAction] = checksums;
      } else if (checksums.empty()) {
        record.groups.clear();
        record.groupCount = 1;
        record.groups[groupAction] = {};
      } else {
        group->second.insert(checksums.begin(), checksums.end());
      }
    }
  }
  m_aeState.processNames = m_hookProcessNames;
  m_aeState.consoleExclusions = m_appNameExclusions;
  m_aeDocument = WriteAntiExploitConfig(m_aeState, m_excludedPaths);
  // An empty document is kept in m_aeDocument but not published.
  if (!m_aeDocument.empty()) PublishConfigString(kItemAntiExploitDocument, m_aeDocument);
  return true;
}

std::u16string CBehaviorR15::AntiExploitDocument() const {
  std::lock_guard guard(m_lock);
  return m_aeDocument;
}

std::set<std::u16string> CBehaviorR15::HookProcessNames() const {
  std::lock_guard guard(m_lock);
  return m_hookProcessNames;
}

}  // namespace Vexo::Controller
