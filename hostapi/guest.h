// The contract between the host and a plug-in: the three exports of a
// plug-in library, the guest object that the first one creates, and the
// guest's information sub-interface. The host loads the library by file
// name, binds the exports by name, creates the guest with `_0001_` and then
// drives it: Initialize(host), Start, the service events (IVexoServiceEvents,
// asked from the guest with QueryInterface), Stop, Finalize; `_0002_` gives
// the guest back. Exceptions never cross these calls.
//
// Operations stand in each interface in the order of the host's tables. The
// destroy operations of the tables (the deleting destructors) are not part
// of the contract: a guest destroys itself when its last reference goes.
#pragma once

#include <cstdint>

#include "framework/vexo_ids.h"
#include "framework/vexo_interface.h"
#include "hostapi/service_events.h"

// A guest's information sub-interface. It is not reference-counted: it lives
// as long as the guest that handed it out.
class IVexoPluginInfo {
 public:
  // Constant answers each plug-in states; the argument is ignored.
  virtual bool ReservedQuery1(uint32_t argument) = 0;
  virtual bool ReservedQuery2(uint32_t argument) = 0;
  // The plug-in's configuration-object id.
  virtual uint32_t GetObjectId() = 0;
  // A constant answer each plug-in states; the argument is ignored.
  virtual bool ReservedQuery4(uint32_t argument) = 0;
  // 1 created or finalised, 2 initialised or stopped, 3 started.
  virtual bool GetState(uint32_t* state) = 0;
  virtual uint32_t GetLastError() = 0;

 protected:
  ~IVexoPluginInfo() = default;
};

// Guest states as GetState reports them.
inline constexpr uint32_t kGuestStateCreated = 1;      // also after Finalize
inline constexpr uint32_t kGuestStateInitialized = 2;  // also after Stop
inline constexpr uint32_t kGuestStateStarted = 3;

// A plug-in's guest object.
class IVexoGuest : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kVexoGuest;

  // The host interface (services by interface id); false without a host or
  // when the plug-in cannot set itself up.
  virtual bool Initialize(IVexoInterface* host) = 0;
  virtual bool Finalize() = 0;
  // The argument is ignored by the plug-ins.
  virtual bool Start(uint32_t argument) = 0;
  virtual bool Stop() = 0;
  virtual bool StopAndFinalize() = 0;
  // The information sub-interface, without a reference.
  virtual bool GetPluginInfo(IVexoPluginInfo** info) = 0;
  // Each plug-in answers true.
  virtual bool ReservedQuery10(uint32_t argument) = 0;
  virtual uint32_t GetLastError() = 0;
  // A static wide text.
  virtual const char16_t* GetName() = 0;
  // The plug-in's configuration-object id.
  virtual uint32_t GetObjectId() = 0;

 protected:
  ~IVexoGuest() = default;
};

extern "C" {
// `_0001_`: 1 with a new guest (one reference) stored in *guest; 0 when none
// could be made (then *guest is null when the pointer is given).
using PluginCreateGuestFunction = uint32_t(uint32_t ignored, IVexoGuest** guest);
// `_0002_`: releases the guest once; 1 (0 for a null guest where a plug-in
// says so).
using PluginReleaseGuestFunction = uint32_t(IVexoGuest* guest);
// `_0003_`: a constant or the thread's last error, as each plug-in states.
using PluginQueryFunction = uint32_t();
}

// The export names, in ordinal order.
inline constexpr const char* kPluginExportNames[] = {"_0001_", "_0002_", "_0003_"};
