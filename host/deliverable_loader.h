// Loading the deliverables the way the host does: a shared library opened by
// file name, its exports bound by name into a typed table, and the library
// closed again at the end. Tests of a deliverable's exports and the main job
// both go through here.
//
// The host keeps a deliverable mapped until the process ends once it has
// loaded it (a pinned module): closing gives the handle back, but neither
// the library's code nor its static objects go away. So a host thread that
// has just left an export never returns into unmapped code, and what the
// library's framework keeps for the life of the process (its value factory)
// stays reachable. Loading the same file again answers the same library,
// with the state its last finalisation left: the deliverables take a new
// initialisation after a finalisation.
#pragma once

#include <memory>
#include <string>

#include "hostapi/ioa_controller_exports.h"
#include "hostapi/ol_controller_exports.h"

namespace Vexo::Host {

// One library opened by file name (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE:
// every symbol bound at once, none shared with later libraries, the library
// pinned); its handle is closed with the object.
class LoadedLibrary {
 public:
  // Null, with the loader's message in *error (when given), when it cannot
  // be opened.
  static std::unique_ptr<LoadedLibrary> Open(const std::string& path, std::string* error = nullptr);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // The address of the exported symbol, or null.
  void* Find(const char* name) const;
  const std::string& Path() const { return m_path; }

 private:
  LoadedLibrary(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}

  void* m_handle;
  std::string m_path;
};

// The seven exports of the IOA controller library.
struct IoaControllerExports {
  CtrlConfigChangedFunction* CtrlConfigChanged = nullptr;
  CtrlFinalizeFunction* CtrlFinalize = nullptr;
  CtrlInitializeFunction* CtrlInitialize = nullptr;
  CtrlOnServiceInitEndFunction* CtrlOnServiceInitEnd = nullptr;
  CtrlOnServicePreStopFunction* CtrlOnServicePreStop = nullptr;
  CtrlProcessNotificationFunction* CtrlProcessNotification = nullptr;
  CtrlUpdateSigFileFunction* CtrlUpdateSigFile = nullptr;
};

// The IOA controller library with its exports bound.
class IoaControllerLibrary {
 public:
  // Opens the library and binds all seven exports. Null, with a message in
  // *error naming the library and the first export it lacks (or the loader's
  // message), when it cannot be opened or an export is missing.
  static std::unique_ptr<IoaControllerLibrary> Load(const std::string& path, std::string* error = nullptr);

  const IoaControllerExports& Exports() const { return m_exports; }
  const IoaControllerExports* operator->() const { return &m_exports; }
  const LoadedLibrary& Library() const { return *m_library; }

 private:
  IoaControllerLibrary(std::unique_ptr<LoadedLibrary> library, const IoaControllerExports& exports)
      : m_library(std::move(library)), m_exports(exports) {}

  std::unique_ptr<LoadedLibrary> m_library;
  IoaControllerExports m_exports;
};

// The fourteen exports of the behaviour-monitoring controller library.
struct OlControllerExports {
  OLCtrlAnalyzedICFunction* OLCtrlAnalyzedIC = nullptr;
  OLCtrlDecorateEventFunction* OLCtrlDecorateEvent = nullptr;
  OLCtrlGetDecanonicalizedPathFunction* OLCtrlGetDecanonicalizedPath = nullptr;
  OLCtrlGetLockPlusCfgStringFunction* OLCtrlGetLockPlusCfgString = nullptr;
  OLCtrlGetOperationIdsFromUIDFunction* OLCtrlGetOperationIdsFromUID = nullptr;
  OLCtrlReport1100Function* OLCtrlReport1100 = nullptr;
  OLCtrlReport555Function* OLCtrlReport555 = nullptr;
  OLCtrlReport556Function* OLCtrlReport556 = nullptr;
  OLCtrlFinalizeFunction* OLCtrlFinalize = nullptr;
  OLCtrlInitializeFunction* OLCtrlInitialize = nullptr;
  OLCtrlOnServiceInitEndFunction* OLCtrlOnServiceInitEnd = nullptr;
  OLCtrlOnServicePreStopFunction* OLCtrlOnServicePreStop = nullptr;
  OLCtrlProcessNotificationFunction* OLCtrlProcessNotification = nullptr;
  OLCtrlUpdateSigFileFunction* OLCtrlUpdateSigFile = nullptr;
};

// The behaviour-monitoring controller library with its exports bound.
class OlControllerLibrary {
 public:
  // Opens the library and binds all fourteen exports; null, with a message
  // naming the library and the first export it lacks, when it cannot.
  static std::unique_ptr<OlControllerLibrary> Load(const std::string& path, std::string* error = nullptr);

  const OlControllerExports& Exports() const { return m_exports; }
  const OlControllerExports* operator->() const { return &m_exports; }
  const LoadedLibrary& Library() const { return *m_library; }

 private:
  OlControllerLibrary(std::unique_ptr<LoadedLibrary> library, const OlControllerExports& exports)
      : m_library(std::move(library)), m_exports(exports) {}

  std::unique_ptr<LoadedLibrary> m_library;
  OlControllerExports m_exports;
};

}  // namespace Vexo::Host
