#include "host/deliverable_loader.h"

#include <dlfcn.h>

namespace Vexo::Host {

namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Binds one export into its typed slot; false when the library lacks it.
template <class Function>
bool Bind(const LoadedLibrary& library, const char* name, Function*& slot, std::string* error) {
  void* address = library.Find(name);
  if (address == nullptr) {
    SetError(error, library.Path() + ": export " + name + " is missing");
    return false;
  }
  slot = reinterpret_cast<Function*>(address);
  return true;
}

}  // namespace

std::unique_ptr<LoadedLibrary> LoadedLibrary::Open(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* message = dlerror();
    SetError(error, message != nullptr ? message : path + ": cannot be loaded");
    return nullptr;
  }
  return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle, path));
}

LoadedLibrary::~LoadedLibrary() { dlclose(m_handle); }

void* LoadedLibrary::Find(const char* name) const {
  dlerror();  // clear an earlier message
  return dlsym(m_handle, name);
}

std::unique_ptr<IoaControllerLibrary> IoaControllerLibrary::Load(const std::string& path, std::string* error) {
  std::unique_ptr<LoadedLibrary> library = LoadedLibrary::Open(path, error);
  if (library == nullptr) return nullptr;
  IoaControllerExports exports;
  const bool bound = Bind(*library, "CtrlConfigChanged", exports.CtrlConfigChanged, error) &&
                     Bind(*library, "CtrlFinalize", exports.CtrlFinalize, error) &&
                     Bind(*library, "CtrlInitialize", exports.CtrlInitialize, error) &&
                     Bind(*library, "CtrlOnServiceInitEnd", exports.CtrlOnServiceInitEnd, error) &&
                     Bind(*library, "CtrlOnServicePreStop", exports.CtrlOnServicePreStop, error) &&
                     Bind(*library, "CtrlProcessNotification", exports.CtrlProcessNotification, error) &&
                     Bind(*library, "CtrlUpdateSigFile", exports.CtrlUpdateSigFile, error);
  if (!bound) return nullptr;
  return std::unique_ptr<IoaControllerLibrary>(new IoaControllerLibrary(std::move(library), exports));
}

}  // namespace Vexo::Host
