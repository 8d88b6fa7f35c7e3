/*
 * Keeps an injector document, written from the effective detections, on the host's injector
 * publisher while any monitoring switch reads on, and withdraws it while none does. Apply rebuilds
 * the document under m_lock and then publishes or withdraws it. Push, Stop and changes of the
 * monitoring switch item only republish or withdraw the kept text. The publisher is fetched from
 * the host in OnServiceInitEnd, so publish calls made before then have no effect. The object also
 * answers the base class's queries for watched items, handled codes, helper modules, and the hook
 * switch and mode items.
 */
#include "controller/rules/behavior_r16.h"

#include <utility>

#include "controller/rules/behaviour_object_shared.h"
#include "controller/rules/hook_documents.h"
#include "controller/rules/rules_config.h"
#include "controller/rules/rules_trace.h"
#include "controller/util/config/feature_switches.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kItemHookModeR16 = 0x01014006;
constexpr uint32_t kItemHostVersion = 0x01018009;
constexpr uint32_t kItemMonitoringSwitch = 0x01012011;

}  // namespace

CBehaviorR16::CBehaviorR16(IConfigurable* store, std::string excludedAccountId, IVexoInterface* host)
    : CBehaviorBase(store, std::move(excludedAccountId)), m_host(host) {}

// The publisher reference is released here, while the host pointer is not counted and is only
// cleared.
CBehaviorR16::~CBehaviorR16() {
  m_injectorPublisher = nullptr;
  m_host = nullptr;
}

bool CBehaviorR16::MonitoringSwitchOn() const { return IsAnyMonitoringSwitchOn(ReadyManagerStore()); }

void CBehaviorR16::Apply() {
  if (ApplySuspended()) return;
  ComputeEffectiveDetections();
  {
    std::lock_guard guard(m_lock);
    // The document is written under the same lock that PublishInjectorDocument copies it under, so
    // a publish running at the same time sees either the old text or the new one.
    m_injectorDocument = WriteInyectorConfig(m_detections);
  }
  // Publishing runs outside the lock, and with no monitoring switch on, the freshly built document
  // is withdrawn instead.
  PublishInjectorDocument(MonitoringSwitchOn());
}

void CBehaviorR16::Push() { PublishInjectorDocument(MonitoringSwitchOn()); }

void CBehaviorR16::PublishInjectorDocument(bool publish) {
  VexoPtr<InjectorConfigPublisher> publisher;
  std::string document;
  {
    std::lock_guard guard(m_lock);
    publisher = m_injectorPublisher;
    document = m_injectorDocument;
  }
  // Before OnServiceInitEnd, or when the host did not provide a publisher, there is nothing to
  // send to and the call does nothing.
  if (publisher == nullptr) return;
  if (publish) {
    publisher->SetItem(kItemInjectorDocument, document.c_str());
    RulesTrace().Message(kRulesTraceDocuments, Os::kTraceLevelVerbose, kRulesTracePublished,
                         "injector document published ({} bytes)", document.size());
  } else {
    publisher->WithdrawItem(kItemInjectorDocument);
    RulesTrace().Message(kRulesTraceDocuments, Os::kTraceLevelVerbose, kRulesTraceWithdrawn,
                         "injector document withdrawn");
  }
}

void CBehaviorR16::Stop() { PublishInjectorDocument(false); }

void CBehaviorR16::OnServiceInitEnd() {
  {
    std::lock_guard guard(m_lock);
    // The old publisher is dropped before the host is queried, so publish calls made during the
    // query find null rather than a stale publisher.
    m_injectorPublisher = nullptr;
  }
  VexoPtr<InjectorConfigPublisher> publisher;
  // A failed query leaves the publisher null, and without a host the query is skipped and it also
  // stays null.
  if (m_host != nullptr && Failed(publisher.QueryFrom(m_host))) publisher = nullptr;
  std::lock_guard guard(m_lock);
  m_injectorPublisher = std::move(publisher);
}

std::vector<uint32_t> CBehaviorR16::GetWatchedItems() const { return {kItemHookSwitchMirror, kItemHookModeR16}; }

std::vector<uint32_t> CBehaviorR16::GetHandledCodes() {
  std::vector<uint32_t> codes;
  for (const auto& pair : m_notificationIds) codes.push_back(pair.first);
  // Decided on the first call and kept.
  std::call_once(m_finalCodeOnce, [this] {
    const std::u16string version = ReadManagerString(kItemHostVersion, u"");
    m_finalCode = !version.empty() && version >= std::u16string(u"03.22.00.0000") ? 0x01018001 : 0x00200062;
  });
  codes.push_back(m_finalCode);
  return codes;
}

std::vector<uint32_t> CBehaviorR16::GetSecondaryCodes() const {
  std::vector<uint32_t> codes;
  for (const auto& pair : m_decorationIds) codes.push_back(pair.first);
  return codes;
}

std::vector<std::u16string> CBehaviorR16::GetHelperModules() const {
  return {u"KVXInjDump64.exe", u"helper_64.exe", u"helper_32.exe"};
}

void CBehaviorR16::OnItemChanged(int32_t, uint32_t item) {
  BaseItemChanged(item);
  if (item == kItemMonitoringSwitch) {
    PublishInjectorDocument(MonitoringSwitchOn());
  } else if (item == kItemHookSwitchMirror || item == kItemHookModeR16) {
    ClearLockPlusBuilt();
  }
}

// Rule indices -1, 0 and 1 are hook rules, and every other index is not.
bool CBehaviorR16::IsHookRule(int32_t ruleIndex) const { return ruleIndex >= -1 && ruleIndex <= 1; }

uint8_t CBehaviorR16::DefaultRuleAction(int32_t) const { return kActionBlock; }

bool CBehaviorR16::ReadHookSwitch() const { return ReadManagerBool(kItemHookSwitchMirror, false); }

// When the mode item is missing, it reads as 1.
int32_t CBehaviorR16::ReadHookMode() const { return static_cast<int32_t>(ReadManagerUInt(kItemHookModeR16, 1)); }

std::string CBehaviorR16::InjectorDocument() const {
  std::lock_guard guard(m_lock);
  return m_injectorDocument;
}

}  // namespace Vexo::Controller
