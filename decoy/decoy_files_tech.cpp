/*
 * DecoyFilesTech is a reference-counted host plug-in object that is configurable, consumes host
 * notifications and receives service events. Its constructor queries host services, declares the
 * configuration items with their defaults, and wires the filter, planter, integrity checker and
 * verification worker to shared directory data and a shared planting lock. Configuration changes
 * arrive through ApplyItem, which stores the value and then calls React. React starts or stops
 * protection and updates the items that depend on it. StartProtection builds the decoy directory
 * list, enables the filter, starts the worker and task queues, and registers for notifications.
 * StopProtection undoes those steps in reverse order. Start, stop and item changes run under
 * m_configLock.
 */
#include "decoy/decoy_files_tech.h"

#include <exception>
#include <string_view>
#include <utility>

#include "decoy/decoy_names.h"
#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/vexo_factory.h"
#include "hostapi/config_object_service.h"

namespace Vexo::Decoy {
namespace {

// The store object of this plug-in is made with this flag.
constexpr uint32_t kConfigObjectFlag = 1;
// Reads and writes of this object's store use scope 0. ApplyItem also accepts scope -2, and writes
// of the excluded applications use it.
constexpr int32_t kStoreScope = 0;
constexpr int32_t kEveryScope = -2;
constexpr uint32_t kUnblockCreationFlag = 1;
constexpr char16_t kEntryListValue[] = u"EntryList";

// Returns an empty pointer when there is no host or the host refuses the interface.
template <class Interface>
VexoPtr<Interface> Ask(IVexoInterface* host) {
  VexoPtr<Interface> service;
  if (host == nullptr || Failed(service.QueryFrom(host))) {
    return nullptr;
  }
  return service;
}

void TraceHostFailure(const char* what, uint32_t status) {
  DecoyTrace().Message(kTraceConfig, Os::kTraceLevelError, kMsgHostCallFailed, "{} failed: {}", what, Os::Hex(status));
}

// Host callbacks never let an exception out.
template <class Body>
auto Guarded(const char* operation, decltype(std::declval<Body>()()) failure, Body body) {
  // Only std::exception is caught. It is traced with the operation name and replaced by failure,
  // which has the body's return type.
  try {
    return body();
  } catch (const std::exception& error) {
    DecoyTrace().Message(kTraceConfig, Os::kTraceLevelError, kMsgHostCallFailed, "{} failed: {}", operation,
                         error.what());
    return failure;
  }
}

// Returns nullopt for a null value or one whose type name differs from CSimpleSerializable<T>.
// Otherwise the value is read out through a local copy.
template <class T>
std::optional<T> ValueOf(IVexoSerializable* value) {
  if (value == nullptr ||
      std::u16string_view(value->GetTypeName()) != std::u16string_view(CSimpleSerializable<T>::kTypeName)) {
    return std::nullopt;
  }
  VexoInterfaceInPlace<CSimpleSerializable<T>> copy{T{}};
  copy.CopyFrom(value);
  return copy.GetValue();
}

}  // namespace

VexoPtr<DecoyFilesTech> DecoyFilesTech::Create(IVexoInterface* host) {
  return VexoPtr<DecoyFilesTech>::Adopt(new DecoyFilesTech(host));
}

// Every service is asked for once, here. With a null host they all stay empty. The filter and
// worker hooks capture this to read items, and the filter also writes the excluded applications
// back.
DecoyFilesTech::DecoyFilesTech(IVexoInterface* host)
    : IConfigurableImpl(kDecoyObjectId),
      m_host(host),
      m_notifications(Ask<HostNotificationService>(host)),
      m_subscription(Ask<IConfigSubscription>(host)),
      m_filterService(Ask<HostFilterConfigService>(host)),
      m_pathList(nullptr),
      m_filter(m_directories, m_filterService,
               DecoyFilter::Hooks{
                   [this] { return ReadTextList(kItemExcludedApplications); },
                   [this](const std::vector<std::u16string>& list) { WriteExcludedApplications(list); }}),
      m_planter(m_directories, m_plantingLock),
      m_integrity(m_directories, m_plantingLock),
      m_worker(m_directories, m_plantingLock, m_planter, m_integrity,
               VerificationWorker::Hooks{[this] { return ReadUInt(kItemVerifyInterval); },
                                         [this] { return m_protectionOn.load(); }}) {
  // The store object is created only when the host offers the config object service. ReadBool,
  // ReadUInt and ReadTextList go through the base class, which uses it.
  if (VexoPtr<HostConfigObjectService> objects = Ask<HostConfigObjectService>(host)) {
    SetDelegate(VexoPtr<IConfigurable>::Adopt(objects->CreateConfigObject(kDecoyObjectId, kConfigObjectFlag,
                                                                          &CVexoFactory::Instance())));
  }
  // Defaults: protection off, a verify interval of 600 and a block lifetime of 600. Offender
  // killing is off and the dependent items are on.
  AddParameter(kItemProtectionOn, VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(false)), false);
  AddParameter(kItemVerifyInterval, VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(600)), false);
  AddParameter(kItemRateWindow,
               VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(kDefaultRateWindowSeconds)), false);
  auto reset = VexoPtr<CSimpleSerializableList<std::u16string>>::Adopt(new CSimpleSerializableList<std::u16string>());
  // The default excluded-applications value is a one-element list.
  reset->SetValues({u"reset"});
  AddParameter(kItemExcludedApplications, VexoPtr<IVexoSerializable>(reset.get()), false);
  AddParameter(kItemKillOffenders, VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(false)), false);
  AddParameter(kItemDecoyExtensions, VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializableList<std::u16string>()),
               false);
  AddParameter(kItemBlockLifetime, VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(600)), false);
  AddParameter(kItemDependentItemsOn, VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(true)), false);

  if (host != nullptr) {
    host->QueryInterface(kProcessHistoryServiceIid, m_processHistory.ReceiveVoid());
    host->QueryInterface(kHostAnalysisServiceIid, m_analysis.ReceiveVoid());
  }
  m_pathList = Ask<HostPathListService>(host);
  // The planter receives the same path list service that BuildDecoyDirectoryList uses in
  // StartProtection.
  m_planter.SetPathListService(m_pathList);
}

DecoyFilesTech::~DecoyFilesTech() {
  // The host released its last reference without a pre-stop: nothing of the
  // protection may keep running past the object.
  std::lock_guard lock(m_configLock);
  // The worker is stopped even when protection is not running.
  if (m_running) {
    StopProtection();
  }
  m_worker.StopWorker();
}

void DecoyFilesTech::AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }

uint32_t DecoyFilesTech::Release() {
  // fetch_sub returns the old count, so subtracting one gives the new count. acq_rel makes the
  // other owners' writes visible before the delete.
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    delete this;
  }
  return count;
}

// Only the two listed interfaces are served. A reference is added before the pointer is handed
// out. Any other id leaves out untouched.
uint32_t DecoyFilesTech::QueryInterface(VexoIID id, void** out) {
  if (id == INotificationConsumer::kIid) {
    if (out == nullptr) {
      return VEXO_E_INVALIDARG;
    }
    AddRef();
    *out = static_cast<INotificationConsumer*>(this);
    return VEXO_OK;
  }
  if (id == IVexoServiceEvents::kIid) {
    if (out == nullptr) {
      return VEXO_E_INVALIDARG;
    }
    AddRef();
    *out = static_cast<IVexoServiceEvents*>(this);
    return VEXO_OK;
  }
  return VEXO_E_NOINTERFACE;
}

uint32_t DecoyFilesTech::RegisterNotifications(IdRegistrar* registrar) {
  if (registrar == nullptr) {
    return VEXO_E_INVALIDARG;
  }
  // The static keeps the pushed address valid after this call returns.
  static const uint32_t kCode = kDecoyNotificationCode;
  registrar->PushBack(&kCode);
  return VEXO_OK;
}

// Reports 1 for every option.
uint32_t DecoyFilesTech::QueryConsumerOption(uint32_t /*option*/, uint32_t* value) {
  if (value != nullptr) {
    *value = 1;
  }
  return VEXO_OK;
}

uint32_t DecoyFilesTech::SetConsumerOption(uint32_t /*option*/, uint32_t /*value*/) { return VEXO_OK; }

uint32_t DecoyFilesTech::OnNotification(HostNotification* notification) {
  if (DecoyTrace().IsEnabled(kTraceGeneral, Os::kTraceLevelVerbose)) {
    // This only switches verbose tracing on. StartProtection recomputes the flag from the trace
    // settings.
    m_verboseTrace = true;
  }
  return Guarded("OnNotification", uint32_t{VEXO_OK}, [&] {
    if (notification != nullptr) {
      HandleDecoyNotification(*notification);
    }
    return uint32_t{VEXO_OK};
  });
}

uint32_t DecoyFilesTech::ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) {
  // Other scopes are refused before anything is stored or locked.
  if (scope != kStoreScope && scope != kEveryScope) {
    return VEXO_E_NOT_READY;
  }
  return Guarded("ApplyItem", VEXO_E_FAIL, [&] {
    std::lock_guard lock(m_configLock);
    // Storing the value and reacting to it under one lock stops two changes from interleaving
    // their start and stop steps.
    const uint32_t status = IConfigurableImpl::ApplyItem(context, scope, item, value);
    DecoyTrace().Message(kTraceConfig, Os::kTraceLevelInformation, kMsgItemApplied, "item {} applied: {}",
                         Os::Hex(item), Os::Hex(status));
    React(item, value);
    return status;
  });
}

// Acts on an item that has just been stored. Items not listed below only get stored.
void DecoyFilesTech::React(uint32_t item, IVexoSerializable* value) {
  switch (item) {
    case kItemProtectionOn: {
      const std::optional<bool> on = ValueOf<bool>(value);
      if (!on) {
        return;  // a value of another type says nothing about the switch
      }
      if (*on) {
        if (m_running) {
          return;  // already on: starting again would register everything twice
        }
        m_protectionOn = true;
        StartProtection(true);
        // The dependent items follow their own switch only while protection is on.
        SetDependentItems(m_dependentItemsOn);
      } else {
        m_protectionOn = false;
        StopProtection();
        SetDependentItems(false);
        // Turning protection off also asks the host to send its unblock request.
        SendIpUnblockRequest();
      }
      return;
    }
    case kItemVerifyInterval:
      m_worker.RequestRecheck();
      return;
    case kItemExcludedApplications:
      m_filter.PushFilterConfiguration();
      return;
    case kItemKillOffenders:
      if (const std::optional<bool> kill = ValueOf<bool>(value)) {
        m_killFlag = *kill;
      }
      return;
    case kItemDependentItemsOn:
      if (const std::optional<bool> dependent = ValueOf<bool>(value)) {
        m_dependentItemsOn = *dependent;
        // Dependent items are on only when both switches are on.
        SetDependentItems(m_protectionOn && *dependent);
      }
      return;
    default:
      return;
  }
}

// Decoy extensions are not read from the store. They are rebuilt from kDecoyExtensions on each
// call, and a value of another type gets kWrongValueType.
uint32_t DecoyFilesTech::GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) {
  if (item != kItemDecoyExtensions) {
    return IConfigurableImpl::GetItem(scope, item, value);
  }
  if (value == nullptr || std::u16string_view(value->GetTypeName()) !=
                              std::u16string_view(CSimpleSerializableList<std::u16string>::kTypeName)) {
    return kWrongValueType;
  }
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> extensions;
  std::vector<std::u16string> texts;
  for (const auto extension : kDecoyExtensions) {
    texts.push_back(WidenUtf8(extension));
  }
  extensions.SetValues(std::move(texts));
  value->CopyFrom(extensions.AsInterface());
  return VEXO_OK;
}

void DecoyFilesTech::OnServicePreStop() {
  // StopProtection runs even if protection is off. It unregisters the consumer only when
  // registration had succeeded.
  Guarded("OnServicePreStop", false, [&] {
    std::lock_guard lock(m_configLock);
    StopProtection();
    return true;
  });
}

// Opens the analyses, then subscribes to configuration changes; a failed subscription is only
// traced. A stored switch that is on starts protection with plant false, which StartProtection
// logs as "verify".
void DecoyFilesTech::Activate() {
  m_analyses.Open();
  if (m_subscription) {
    const uint32_t status = m_subscription->SubscribeConfigurable(static_cast<IConfigurable*>(this));
    if (Failed(status)) {
      TraceHostFailure("configuration subscription", status);
    }
  }
  std::lock_guard lock(m_configLock);
  m_protectionOn = ReadBool(kItemProtectionOn).value_or(false);
  if (m_protectionOn) {
    StartProtection(false);
  }
  // The dependent switch is read after the start, and the dependent items themselves are not
  // written here.
  m_dependentItemsOn = ReadBool(kItemDependentItemsOn).value_or(true);
}

void DecoyFilesTech::WaitForPendingAnalyses() { m_analyses.WaitForPendingAnalyses(); }

// Only withdraws the subscription. Protection keeps running until a pre-stop or the destructor.
void DecoyFilesTech::Deactivate() {
  if (m_subscription) {
    m_subscription->UnsubscribeConfigurable(static_cast<IConfigurable*>(this));
  }
}

void DecoyFilesTech::StartProtection(bool plant) {
  if (m_running) {
    DecoyTrace().Message(kTraceConfig, Os::kTraceLevelInformation, kMsgProtectionStart,
                         "protection runs already: not started again");
    return;
  }
  DecoyTrace().Message(kTraceConfig, Os::kTraceLevelInformation, kMsgProtectionStart, "protection starts ({})",
                       plant ? "plant" : "verify");
  m_verboseTrace = DecoyTrace().IsEnabled(kTraceGeneral, Os::kTraceLevelVerbose);
  // Every 32-bit second count fits in 64-bit milliseconds: no wrap.
  m_rateWindowMs = uint64_t{ReadUInt(kItemRateWindow).value_or(kDefaultRateWindowSeconds)} * 1000;
  // Example: a stored window of 30 seconds gives 30000 ms in the line above.
  m_killFlag = ReadBool(kItemKillOffenders).value_or(false);
  WriteStartMarkerItem();
  PrepareTaskQueues();
  // A notification still running while the last stop withdrew the consumer
  // may have recorded after the stop emptied these: start with nothing.
  m_rateRecords.Clear();
  m_killSet.Clear();
  m_filter.InitExcludedApplications();
  m_filter.AddBuiltInExclusions();
  m_integrity.Records().Clear();
  DecoyDirectorySet set;
  DecoyEntryMap list;
  // The fresh list is published before the filter is enabled and the worker starts, so both begin
  // with it.
  BuildDecoyDirectoryList(set, list, m_pathList.get());
  m_directories.SetDecoyDirectorySets(set, list);
  m_filter.SetFilterEnabled(true);
  m_worker.StartWorker(plant);
  // The queues run before the consumer is registered, so that the first
  // notification's tasks are handled at once.
  m_directoryQueue.Start();
  m_killQueue.Start();
  RegisterConsumer();
  // m_running becomes true even if consumer registration failed, since that failure is only
  // traced.
  m_running = true;
}

void DecoyFilesTech::StopProtection() {
  DecoyTrace().Message(kTraceConfig, Os::kTraceLevelInformation, kMsgProtectionStop, "protection stops ({})",
                       m_protectionOn ? "decoys stay" : "decoys go");
  // No new notification may queue work once the queues are stopped.
  if (m_consumerStatus == VEXO_OK && m_notifications) {
    m_notifications->UnregisterConsumer(static_cast<INotificationConsumer*>(this));
    m_consumerStatus = kNotRegistered;
  }
  // Each queue is stopped before its tasks and handlers are dropped, so no task runs on a
  // half-dropped queue.
  m_killQueue.Stop();
  m_killQueue.DropTasksAndHandlers();
  m_directoryQueue.Stop();
  m_directoryQueue.DropTasksAndHandlers();
  m_worker.StopWorker();
  m_filter.SetFilterEnabled(false);
  m_rateRecords.Clear();
  m_killSet.Clear();
  m_running = false;
}

// Registers only if the last attempt did not succeed. Without a notification service, NOT_READY is
// recorded as the status.
bool DecoyFilesTech::RegisterConsumer() {
  if (m_consumerStatus != VEXO_OK) {
    const uint32_t status = m_notifications
                                ? m_notifications->RegisterConsumer(static_cast<INotificationConsumer*>(this))
                                : VEXO_E_NOT_READY;
    m_consumerStatus = status;
    if (Failed(status)) {
      TraceHostFailure("consumer registration", status);
      return false;
    }
  }
  return true;
}

// The transport is asked for on each call; without one nothing is written. Two items are set as
// the numbers 1 or 0, and the third as a bool.
void DecoyFilesTech::SetDependentItems(bool on) {
  VexoPtr<IConfigTransport> transport = Ask<IConfigTransport>(m_host.get());
  if (!transport) {
    return;
  }
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> number{on ? 1u : 0u};
  transport->SetItem(0, kStoreScope, kItemDependentA, number.AsInterface(), 0);
  transport->SetItem(0, kStoreScope, kItemDependentB, number.AsInterface(), 0);
  VexoInterfaceInPlace<CSimpleSerializable<bool>> flag{on};
  transport->SetItem(0, kStoreScope, kItemDependentC, flag.AsInterface(), 0);
}

void DecoyFilesTech::WriteStartMarkerItem() {
  if (VexoPtr<IConfigTransport> transport = Ask<IConfigTransport>(m_host.get())) {
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> marker{1u};
    transport->SetItem(0, kStoreScope, kItemStartMarker, marker.AsInterface(), 0);
  }
}

// Creates the unblock notification, needs the service to accept it, attaches the client id under
// "EntryList" and sends it. Each failing step is traced and ends the request.
void DecoyFilesTech::SendIpUnblockRequest() {
  VexoPtr<HostNotificationService> service = Ask<HostNotificationService>(m_host.get());
  if (!service) {
    TraceHostFailure("unblock request: no notification service", VEXO_E_NOT_READY);
    return;
  }
  VexoPtr<HostNotification> request =
      VexoPtr<HostNotification>::Adopt(service->Create(kUnblockRequestCode, kDecoyObjectId, kUnblockCreationFlag, 0));
  bool accepted = false;
  if (!request || Failed(service->AcceptNotification(request.get(), &accepted)) || !accepted) {
    TraceHostFailure("unblock request: no notification", VEXO_E_NOT_READY);
    return;
  }
  uint32_t clientId = kDecoyClientId;
  // The field points at the local clientId, which outlives both AddValue and Send.
  const HostValueField entry{kHostValueNumber32, sizeof(clientId), &clientId};
  if (const uint32_t status = request->AddValue(kEntryListValue, &entry); Failed(status)) {
    TraceHostFailure("unblock request: value refused", status);
    return;
  }
  if (const uint32_t status = service->Send(request.get(), nullptr); Failed(status)) {
    TraceHostFailure("unblock request: send refused", status);
  }
}

std::optional<bool> DecoyFilesTech::ReadBool(uint32_t item) {
  VexoInterfaceInPlace<CSimpleSerializable<bool>> value{false};
  // The base GetItem reads the store directly, bypassing this class's GetItem override. Any
  // failure gives nullopt.
  if (Failed(IConfigurableImpl::GetItem(kStoreScope, item, value.AsInterface()))) {
    return std::nullopt;
  }
  return value.GetValue();
}

std::optional<uint32_t> DecoyFilesTech::ReadUInt(uint32_t item) {
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> value{0u};
  if (Failed(IConfigurableImpl::GetItem(kStoreScope, item, value.AsInterface()))) {
    return std::nullopt;
  }
  return value.GetValue();
}

std::optional<std::vector<std::u16string>> DecoyFilesTech::ReadTextList(uint32_t item) {
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> value;
  if (Failed(IConfigurableImpl::GetItem(kStoreScope, item, value.AsInterface()))) {
    return std::nullopt;
  }
  return value.GetValues();
}

// Writes straight to the store object, not through this object's ApplyItem. That avoids React,
// which would push the filter configuration again.
void DecoyFilesTech::WriteExcludedApplications(const std::vector<std::u16string>& list) {
  const VexoPtr<IConfigurable> store = Delegate();
  if (store == nullptr) {
    return;
  }
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> value;
  value.SetValues(list);
  const uint32_t status = store->ApplyItem(0, kEveryScope, kItemExcludedApplications, value.AsInterface());
  if (Failed(status)) {
    TraceHostFailure("writing the excluded applications", status);
  }
}

}  // namespace Vexo::Decoy
