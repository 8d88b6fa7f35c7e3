/*
 * Opens a deliverable with dlopen and binds its exports into the typed tables of the IOA and
 * behaviour-monitoring controller libraries. Load opens a LoadedLibrary and binds each export by
 * name in turn. Only when every export is found does it hand the library and the filled table to
 * the wrapper. On any failure the LoadedLibrary is destroyed, which closes its handle, and a
 * message goes to *error when a pointer is given.
 */
#include "host/deliverable_loader.h"

#include <dlfcn.h>

namespace Vexo::Host {

namespace {

// Lets every path write a message without checking the error pointer for null.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Binds one export into its typed slot; false when the library lacks it.
template <class Function>
bool Bind(const LoadedLibrary& library, const char* name, Function*& slot, std::string* error) {
  void* address = library.Find(name);
  // A null address counts as missing, and the message names the path and the export, as in "path:
  // export CtrlFinalize is missing".
  if (address == nullptr) {
    SetError(error, library.Path() + ": export " + name + " is missing");
    return false;
  }
  slot = reinterpret_cast<Function*>(address);
  return true;
}

}  // namespace

std::unique_ptr<LoadedLibrary> LoadedLibrary::Open(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* message = dlerror();
    // The loader's text is used; the path-based message applies only when dlerror answers null.
    SetError(error, message != nullptr ? message : path + ": cannot be loaded");
    return nullptr;
  }
  return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle, path));
}

// With RTLD_NODELETE the code stays mapped after this; dlclose only gives the handle back.
LoadedLibrary::~LoadedLibrary() { dlclose(m_handle); }

void* LoadedLibrary::Find(const char* name) const {
  // Clearing first means a dlerror read after this lookup reports only this lookup's outcome.
  dlerror();  // clear an earlier message
  return dlsym(m_handle, name);
}

std::unique_ptr<IoaControllerLibrary> IoaControllerLibrary::Load(const std::string& path, std::string* error) {
  std::unique_ptr<LoadedLibrary> library = LoadedLibrary::Open(path, error);
  // Open has already written the message.
  if (library == nullptr) return nullptr;
  IoaControllerExports exports;
  // && stops at the first missing export, so *error names that one and the later exports are not
  // looked up.
  const bool bound = Bind(*library, "CtrlConfigChanged", exports.CtrlConfigChanged, error) &&
                     Bind(*library, "CtrlFinalize", exports.CtrlFinalize, error) &&
                     Bind(*library, "CtrlInitialize", exports.CtrlInitialize, error) &&
                     Bind(*library, "CtrlOnServiceInitEnd", exports.CtrlOnServiceInitEnd, error) &&
                     Bind(*library, "CtrlOnServicePreStop", exports.CtrlOnServicePreStop, error) &&
                     Bind(*library, "CtrlProcessNotification", exports.CtrlProcessNotification, error) &&
                     Bind(*library, "CtrlUpdateSigFile", exports.CtrlUpdateSigFile, error);
  // Returning here destroys library, which closes its handle.
  if (!bound) return nullptr;
  return std::unique_ptr<IoaControllerLibrary>(new IoaControllerLibrary(std::move(library), exports));
}

std::unique_ptr<OlControllerLibrary> OlControllerLibrary::Load(const std::string& path, std::string* error) {
  std::unique_ptr<LoadedLibrary> library = LoadedLibrary::Open(path, error);
  if (library == nullptr) return nullptr;
  OlControllerExports exports;
  // The same chain as the IOA load, over the fourteen exports.
  const bool bound = Bind(*library, "OLCtrlAnalyzedIC", exports.OLCtrlAnalyzedIC, error) &&
                     Bind(*library, "OLCtrlDecorateEvent", exports.OLCtrlDecorateEvent, error) &&
                     Bind(*library, "OLCtrlGetDecanonicalizedPath", exports.OLCtrlGetDecanonicalizedPath, error) &&
                     Bind(*library, "OLCtrlGetLockPlusCfgString", exports.OLCtrlGetLockPlusCfgString, error) &&
                     Bind(*library, "OLCtrlGetOperationIdsFromUID", exports.OLCtrlGetOperationIdsFromUID, error) &&
                     Bind(*library, "OLCtrlReport1100", exports.OLCtrlReport1100, error) &&
                     Bind(*library, "OLCtrlReport555", exports.OLCtrlReport555, error) &&
                     Bind(*library, "OLCtrlReport556", exports.OLCtrlReport556, error) &&
                     Bind(*library, "OLCtrlFinalize", exports.OLCtrlFinalize, error) &&
                     Bind(*library, "OLCtrlInitialize", exports.OLCtrlInitialize, error) &&
                     Bind(*library, "OLCtrlOnServiceInitEnd", exports.OLCtrlOnServiceInitEnd, error) &&
                     Bind(*library, "OLCtrlOnServicePreStop", exports.OLCtrlOnServicePreStop, error) &&
                     Bind(*library, "OLCtrlProcessNotification", exports.OLCtrlProcessNotification, error) &&
                     Bind(*library, "OLCtrlUpdateSigFile", exports.OLCtrlUpdateSigFile, error);
  if (!bound) return nullptr;
  return std::unique_ptr<OlControllerLibrary>(new OlControllerLibrary(std::move(library), exports));
}

}  // namespace Vexo::Host
