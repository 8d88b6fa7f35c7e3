// Seams between the framework's configuration and notification managers and
// the behaviour-monitoring controller's layers. The managers call into the
// controller core, the behaviour object, the log object and the controller
// utilities; those layers are built on the framework, so the framework
// declares what it calls here and each layer implements its part and installs
// it when the controller initialises. The IOA controller and the plug-ins,
// which carry their own framework build, install none.
//
// Every operation of these classes is a default that does nothing, answers a
// neutral value (no object, failure code 0x80000104 where a code is answered)
// and says so in a trace; a layer overrides the operations it provides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "hostapi/notification.h"

namespace Vexo {

// Implemented by the controller core (controller/core).
class ControllerCoreHooks {
 public:
  virtual ~ControllerCoreHooks() = default;

  // Whether the controller object exists: item changes are forwarded and
  // reply functions called only while it does.
  virtual bool ControllerExists();

  // OnControllerConfigChanged: the core's reaction to a forwarded item change.
  virtual void OnControllerConfigChanged(int32_t scope, uint32_t item);

  // OLCtrlProcessNotification: the core's processing of one notification.
  virtual int32_t OLCtrlProcessNotification(HostNotification* notification);

  // The configuration object handed to the controller's initialisation, with
  // a reference of the caller's; null when there is none.
  virtual VexoPtr<IConfigurable> GetInitConfigurationObject();

  // COpQueue::Flush of the named worker queue, when that queue exists.
  virtual void FlushOpQueue(std::u16string_view queueName);

  // A call of the host's into the framework's managers (a configuration
  // change, the answer to a notification sent) asks here before it reaches the controller's layers: true lets it
  // go on and LeaveHostCallback is then called once it is done; false (the
  // controller is being torn down) drops it. The default lets every call go.
  virtual bool EnterHostCallback();
  virtual void LeaveHostCallback();
};

// One host callback for a scope: asks the installed core once and gives back
// to the same hooks it asked.
class HostCallbackScope {
 public:
  HostCallbackScope();
  ~HostCallbackScope();
  HostCallbackScope(const HostCallbackScope&) = delete;
  HostCallbackScope& operator=(const HostCallbackScope&) = delete;
  explicit operator bool() const { return m_granted; }

 private:
  ControllerCoreHooks& m_hooks;
  const bool m_granted;
};

// Implemented by the behaviour object and the data-control object of the
// detection settings (controller/rules).
class BehaviourObjectHooks {
 public:
  virtual ~BehaviourObjectHooks() = default;

  // CBehaviorBase::GetWatchedItems: the item ids whose changes the behaviour
  // object handles, appended to `items`.
  virtual void GetWatchedItems(std::vector<uint32_t>* items);

  // CBehaviorBase::GetHandledCodes: the notification codes routed to the
  // behaviour's own handling, appended to `codes`.
  virtual void GetHandledCodes(std::vector<uint32_t>* codes);

  // CBehaviorBase::GetSecondaryCodes: the further notification codes whose
  // events the behaviour's own handling makes, appended to `codes`.
  virtual void GetSecondaryCodes(std::vector<uint32_t>* codes);

  // PublishConfigString: writes the text as the item at scope 0 when the
  // configuration manager is ready; 0x80000104 otherwise.
  virtual uint32_t PublishConfigString(uint32_t item, const std::u16string& text);

  // DeriveDataControlSwitches of the data-control object, when it exists.
  virtual void DeriveDataControlSwitches();

  // The global switch (item 0x01012035, "GLB") and the switch of behaviour
  // 1000 that the behaviour object keeps; both off without a behaviour object.
  virtual void ReadBehaviourSwitches(bool* global, bool* behaviour1000);
};

// Implemented by the behaviour log object (controller/log).
class LogObjectHooks {
 public:
  virtual ~LogObjectHooks() = default;

  // GetConfigService: the configuration manager's store with a reference of
  // the caller's; null when there is none.
  virtual VexoPtr<IConfigurable> GetConfigService();

  // ConfigServiceForReads: the same store without a reference, for a read
  // that ends before the controller finalises (the controller keeps its own
  // reference until then). Every notification reads through it, so it takes
  // no count whose line all interception threads would write. By default it
  // borrows what GetConfigService answers, which the layer keeps alive.
  virtual IConfigurable* ConfigServiceForReads();

  // Whether the behaviour log object exists.
  virtual bool LogObjectExists();

  // StoreReportTime: records the report time in the configuration.
  virtual void StoreReportTime(uint64_t time);
};

// Implemented by the controller utilities (controller/util).
class ControllerUtilityHooks {
 public:
  virtual ~ControllerUtilityHooks() = default;

  // HashKnowledgeCache::Reload of the item, when the cache exists.
  virtual void ReloadHashKnowledge(uint32_t item);

  // GetLogTimestamp: the log clock's current stamp, read with the store.
  virtual uint64_t GetLogTimestamp(IConfigurable* configuration);

  // ClearFilterVariable: clears the named filter variable of the given type.
  virtual void ClearFilterVariable(std::u16string_view name, uint32_t type);

  // SetFilterVariableExtensions: adds each text (without one leading '.') to
  // the named filter variable.
  virtual void SetFilterVariableExtensions(std::u16string_view name, const std::vector<std::u16string>& items);
};

// The installed seams. A null member stands for the default that does nothing.
struct ControllerHookSet {
  ControllerCoreHooks* core = nullptr;
  BehaviourObjectHooks* behaviourObject = nullptr;
  LogObjectHooks* logObject = nullptr;
  ControllerUtilityHooks* utilities = nullptr;
};

// Installs the hooks and answers the set they replace. The installed objects
// must outlive every use: the controller installs them at initialisation and
// puts the defaults back at finalisation; tests install theirs around a test.
ControllerHookSet InstallControllerHooks(const ControllerHookSet& hooks);

ControllerCoreHooks& CoreHooks();
BehaviourObjectHooks& BehaviourHooks();
LogObjectHooks& LogHooks();
ControllerUtilityHooks& UtilityHooks();

}  // namespace Vexo
