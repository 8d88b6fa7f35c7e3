// Seam towards the controller core's access to the host's process-history
// service {17CD9C7C-7535-8ECD-3284-56B8EF373931}: the account and process
// helpers of these utilities ask it what the host knows of a process. The
// controller core implements it (it keeps the host's service provider and
// knows the service's process objects) and installs it when the controller
// initialises. Until then the default knows no process and says so in a
// trace.
#pragma once

#include <cstdint>
#include <string>

class IVexoInterface;

namespace Vexo::Controller {

// What the process history's object of one process answers.
struct HistoryProcessFacts {
  bool available = false;   // the object's availability query answered true
  std::u16string userName;  // DOMAIN\user
  std::u16string imagePath;
  uint64_t startTime = 0;  // file time of the process's start
};

class ProcessHistoryHooks {
 public:
  virtual ~ProcessHistoryHooks() = default;

  // Asks the service provider for its process-history service and the
  // service for its object of the process id; true with the object's facts
  // when there is one. Every object obtained is released before it returns.
  virtual bool FindProcess(IVexoInterface* serviceProvider, uint32_t processId, HistoryProcessFacts& facts);

  // The same question when only the user is needed: true with the object's
  // user name (which may be empty) when there is an available object. The
  // default takes it from FindProcess; the core reads the user alone.
  virtual bool FindProcessUser(IVexoInterface* serviceProvider, uint32_t processId, std::u16string& userName);

  // True when the service has an object of the process id and that object
  // answers its property query of `code` with true. The canonizer asks
  // code 2 to decide whether a process has a temp folder of its session.
  virtual bool QueryProcessProperty(IVexoInterface* serviceProvider, uint32_t processId, uint32_t code);
};

// Installs `hooks` (null: the default) and answers the hooks it replaces
// (null for the default). The installed object must outlive every use.
ProcessHistoryHooks* InstallProcessHistoryHooks(ProcessHistoryHooks* hooks);

// The installed hooks, or the default.
ProcessHistoryHooks& ProcessHistory();

}  // namespace Vexo::Controller
