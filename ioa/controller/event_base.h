// CEventBase: the IOA controller's event. Each notification the controller
// evaluates becomes one event of a class of its kind; the rule engine, the
// enrichers, the report builder and the controllers read and write its
// fields through IDataAccess by field code, with a value object of the
// field's type, and never see the classes.
//
// GetValue and SetValue look a code up level by level: the fields every
// event has (the common codes below), then the class's own fields, then the
// event's enricher. The first level that knows the code answers 0 (whatever
// the value object's type: one of another type is left unchanged); no level:
// 0x800001CB.
//
// An event is used by one thread at a time; only its count is interlocked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/notification.h"
#include "hostapi/path_canonizer.h"
#include "ioa/controller/event_fields.h"
#include "ioa/controller/process_info.h"
#include "ioa/engine/data_access.h"

class IConfigurable;

namespace Vexo::IoaController {

class CEventBase;

// Common field codes.
enum EventField : uint32_t {
  kFieldProcessId = 0,                  // u64, acting process
  kFieldRelatedProcessId = 1,           // u64
  kFieldTargetProcessId = 2,            // u64, settable
  kFieldThreadId = 3,                   // u64, acting thread
  kFieldTargetThreadId = 4,             // u64
  kFieldCreatedThreadId = 5,            // u64
  kFieldImagePath = 6,                  // text as the notification carries it, settable
  kFieldCanonicalImagePath = 7,         // text, settable ("ParentPath")
  kFieldTargetPath = 8,                 // text as the notification carries it, settable ("RegistryKey")
  kFieldCanonicalTargetPath = 9,        // text, settable ("ChildPath")
  kFieldCommandLine = 10,               // text, settable ("CommandLine")
  kFieldOriginMachineAddress = 11,      // text, settable ("OriginMachineIP")
  kFieldOriginMachineName = 12,         // text, settable ("OriginMachineName")
  kFieldUser = 13,                      // text, settable ("UserNameDomain")
  kFieldAuthorizationId = 14,           // u64
  kFieldSessionId = 15,                 // u32
  kFieldTransaction = 16,               // bool
  kFieldOperationType = 17,             // u32, settable
  kFieldOperationId = 18,               // u32
  kFieldActingUserToken = 19,           // u32
  kFieldTargetUserToken = 20,           // u32
  kFieldSampleNotificationFormat = 21,  // u32
  kFieldEventId = 24,                   // u64
};

// What an event asks of the library: the controller's process information,
// the configuration store, and the facts of the agent's own process. Owned
// by the controller, which outlives every event it builds.
struct EventEnvironment {
  IProcessInfoSource* processInfo = nullptr;
  IConfigurable* store = nullptr;
  uint64_t ownProcessId = 0;
  std::u16string agentExecutablePath;  // the install folder and "\kvxagent.exe"; empty without a folder
};

// The enricher of one event: derives the fields the rules need and the
// notification does not carry. It may answer codes of its own through
// IDataAccess, which the event asks last.
class IEnrichEvent : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{02E31B27-8097-500A-125F-448C0B674924}");

  virtual uint32_t Enrich(HostNotification* notification, uint32_t code, CEventBase* event,
                          PathCanonizer* canonizer) = 0;

 protected:
  ~IEnrichEvent() = default;
};

class CEventBase : public Vexo::VexoObject<CEventBase, Ioa::IRuleEvent> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Ioa::IDataAccess>>;

  // IDataAccess
  uint32_t GetValue(uint32_t code, IVexoSerializable* value) final;
  uint32_t SetValue(uint32_t code, IVexoSerializable* value) final;

  // IRuleEvent: ns since 1970-01-01, 0 until the controller sets it.
  uint64_t GetEventTime() const final { return m_eventTime; }
  void SetEventTime(uint64_t time) { m_eventTime = time; }

  // Reads the class's fields from the notification; reports nothing.
  virtual void LoadFromNotification(HostNotification* notification, uint32_t code) = 0;

  // The agent's own events: the acting process is the controller's own, or
  // the canonical image path is the agent's executable (ignoring case). Sets
  // the excluded flag then; otherwise answers the flag as an enricher left it.
  virtual bool IsAgentProcess();

  // An image load (operation type 3) whose analysis attributes (code 132 of
  // the antivirus enricher) do not carry bit 39.
  virtual bool IsDroppedLibraryLoad();

  // The common text fields (codes 6 to 13) in place, as GetValue and
  // SetValue reach them first: null for any other code. Every one is
  // settable; WritableCommonText lets a writer fill one in place, keeping
  // its storage.
  const std::u16string* CommonText(uint32_t code) const {
    return const_cast<CEventBase*>(this)->CommonTextMember(code);
  }
  bool SetCommonText(uint32_t code, std::u16string text);
  std::u16string* WritableCommonText(uint32_t code) { return CommonTextMember(code); }

  // Common number fields as GetValue answers them (the common level always
  // answers these codes first).
  uint64_t ProcessId() const { return m_processId; }          // 0
  uint32_t OperationType() const { return m_operationType; }  // 17
  uint32_t ActingUserToken();                                 // 19
  uint64_t EventId() const { return m_eventId; }              // 24
  // Field 29 (the header value of a behaviour record) as GetValue answers
  // it, 0 when no level knows it; a class that keeps it answers in place.
  virtual uint64_t HeaderValue();

  // Puts the event back in the state of a new one of its class for the
  // next notification, keeping its enricher and the storage of its texts.
  // The process information it holds is given back now, as destroying it
  // would. False when the class cannot be reset (the event is then left
  // as it was).
  virtual bool ResetForReuse() { return false; }

  // Whether the caller's reference is the only one. Another holder could
  // only add references of its own, so a true answer stays true; the
  // acquire load orders this thread after a holder's last release.
  bool HeldOnlyByCaller() const { return m_refCount.value.load(std::memory_order_acquire) == 1; }

  // Holds the enricher's one reference.
  void AttachEnricher(VexoPtr<IEnrichEvent> enricher);
  IEnrichEvent* Enricher() const { return m_enricher.get(); }

  bool IsExcluded() const { return m_excluded; }
  void SetExcluded(bool excluded) { m_excluded = excluded; }

 protected:
  explicit CEventBase(const EventEnvironment& environment) : m_environment(environment) {}
  ~CEventBase() override;

  // The class's own codes; 0x800001CB for a code the class does not know
  // (SetClassValue: does not write).
  virtual uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) = 0;
  virtual uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) = 0;

  // The user token a class keeps from its notification; 0 when none.
  virtual uint32_t KeptUserToken() const { return 0; }

  // ResetForReuse of the fields every event has.
  void ResetCommonFields();
  // Empties a text for the next notification: its storage is kept unless it
  // grew past what a usual text needs.
  static void ClearForReuse(std::u16string& text) {
    if (text.capacity() > kKeptTextUnits) {
      std::u16string().swap(text);
    } else {
      text.clear();
    }
  }
  // A reset event keeps the storage of texts up to this many units.
  static constexpr size_t kKeptTextUnits = 4096;

  const EventEnvironment& Environment() const { return m_environment; }

  // Fields every event has; the classes fill them while loading.
  std::u16string m_canonicalImagePath;        // 7
  std::u16string m_imagePath;                 // 6
  std::u16string m_canonicalTargetPath;       // 9
  std::u16string m_targetPath;                // 8
  uint32_t m_sampleNotificationFormat = 0;    // 21
  std::u16string m_originMachineAddress;      // 11
  uint32_t m_operationId = 0;                 // 18
  uint32_t m_operationType = kOperationLast;  // 17
  uint64_t m_eventId = 0;                     // 24
  uint64_t m_authorizationId = 0;             // 14
  uint32_t m_sessionId = 0;                   // 15
  uint64_t m_processId = 0;                   // 0
  uint64_t m_threadId = 0;                    // 3
  uint64_t m_relatedProcessId = 0;            // 1
  uint64_t m_targetThreadId = 0;              // 4
  uint64_t m_targetProcessId = 0;             // 2
  uint64_t m_createdThreadId = 0;             // 5
  std::u16string m_commandLine;               // 10
  std::u16string m_originMachineName;         // 12
  std::u16string m_user;                      // 13
  bool m_transaction = false;                 // 16
  bool m_excluded = false;

 private:
  uint32_t TargetUserToken();  // 20
  void ReleaseHeldProcessInfo();
  std::u16string* CommonTextMember(uint32_t code);
  // The common row of a code, by the code (the rows' codes are small).
  static const FieldRow<CEventBase>* CommonRow(uint32_t code);

  struct CommonFields;  // its field rows (event_fields.h), defined in event_base.cpp

  const EventEnvironment& m_environment;
  VexoPtr<IEnrichEvent> m_enricher;
  VexoPtr<Ioa::IDataAccess> m_enricherAccess;  // the enricher's field access, asked for once
  ProcessInfo m_actingProcessInfo;             // held once acquired (hold set)
  ProcessInfo m_targetProcessInfo;
  uint32_t m_actingUserToken = 0;
  uint32_t m_targetUserToken = 0;
  uint64_t m_eventTime = 0;

  // While the event is out of a SpareEvents place: that place, which only
  // its Give fills again.
  friend class SpareEvents;
  std::atomic<CEventBase*>* m_sparePlace = nullptr;
};

// Inline: the enrichers and the controller ask for these texts several
// times per notification.
inline std::u16string* CEventBase::CommonTextMember(uint32_t code) {
  // The members of codes 6 to 13, in code order.
  static constexpr std::u16string CEventBase::*kCommonTexts[] = {
      &CEventBase::m_imagePath,         &CEventBase::m_canonicalImagePath,
      &CEventBase::m_targetPath,        &CEventBase::m_canonicalTargetPath,
      &CEventBase::m_commandLine,       &CEventBase::m_originMachineAddress,
      &CEventBase::m_originMachineName, &CEventBase::m_user,
  };
  static_assert(kFieldUser - kFieldImagePath + 1 == std::size(kCommonTexts));
  const uint32_t place = code - kFieldImagePath;
  return place < std::size(kCommonTexts) ? &(this->*kCommonTexts[place]) : nullptr;
}

}  // namespace Vexo::IoaController
