// Loading and driving a plug-in library the way the host does: the library
// opened by file name (deliverable_loader.h), its three exports bound by
// name, the guest created with `_0001_`, driven through IVexoGuest and
// IVexoServiceEvents, and given back with `_0002_`.
#pragma once

#include <memory>
#include <string>

#include "framework/vexo_ptr.h"
#include "host/deliverable_loader.h"
#include "hostapi/guest.h"

namespace Vexo::Host {

struct PluginExports {
  PluginCreateGuestFunction* CreateGuest = nullptr;    // _0001_
  PluginReleaseGuestFunction* ReleaseGuest = nullptr;  // _0002_
  PluginQueryFunction* Query = nullptr;                // _0003_
};

class PluginLibrary {
 public:
  // Opens the library and binds the three exports. Null, with a message in
  // *error naming the library and the first export it lacks (or the loader's
  // message), when it cannot be opened or an export is missing.
  static std::unique_ptr<PluginLibrary> Load(const std::string& path, std::string* error = nullptr);

  const PluginExports& Exports() const { return m_exports; }
  const PluginExports* operator->() const { return &m_exports; }
  const LoadedLibrary& Library() const { return *m_library; }

 private:
  PluginLibrary(std::unique_ptr<LoadedLibrary> library, const PluginExports& exports)
      : m_library(std::move(library)), m_exports(exports) {}

  std::unique_ptr<LoadedLibrary> m_library;
  PluginExports m_exports;
};

// One guest of a loaded plug-in, driven in the host's order. The driver
// holds the guest's creation reference and gives it back with `_0002_`
// (Release, or when the driver ends).
class GuestDriver {
 public:
  // Creates the guest; `created` tells whether `_0001_` answered 1 with one.
  explicit GuestDriver(const PluginLibrary& library);
  ~GuestDriver();
  GuestDriver(const GuestDriver&) = delete;
  GuestDriver& operator=(const GuestDriver&) = delete;

  bool Created() const { return m_guest != nullptr; }
  uint32_t CreateResult() const { return m_createResult; }
  IVexoGuest* Guest() const { return m_guest; }

  bool Initialize(IVexoInterface* host);
  bool Start();
  // The service events, asked from the guest; false when it does not answer
  // IVexoServiceEvents.
  bool OnServiceInitEnd();
  bool OnServicePreStop();
  bool Stop();
  bool Finalize();
  // `_0002_` (once); its answer.
  uint32_t Release();

 private:
  VexoPtr<IVexoServiceEvents> ServiceEvents() const;

  const PluginLibrary& m_library;
  IVexoGuest* m_guest = nullptr;
  uint32_t m_createResult = 0;
};

}  // namespace Vexo::Host
