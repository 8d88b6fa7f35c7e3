/*
 * Opens a plug-in library, binds its three exports by name into a PluginExports, and drives one
 * guest created through them. GuestDriver keeps the guest pointer from creation until Release
 * hands it back through the release export. Every lifecycle call answers false when no guest is
 * held, and the service-event calls ask the guest for IVexoServiceEvents on each call.
 */
#include "host/plugin_loader.h"

#include <utility>

namespace Vexo::Host {

namespace {

template <class Function>
bool Bind(const LoadedLibrary& library, const char* name, Function*& slot, std::string* error) {
  void* address = library.Find(name);
  // On a missing export the slot is left as it was, and the message, when asked for, names the
  // library path and the export.
  if (address == nullptr) {
    if (error != nullptr) *error = library.Path() + ": export " + name + " is missing";
    return false;
  }
  slot = reinterpret_cast<Function*>(address);
  return true;
}

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path, std::string* error) {
  std::unique_ptr<LoadedLibrary> library = LoadedLibrary::Open(path, error);
  if (library == nullptr) return nullptr;
  PluginExports exports;
  // The && chain stops at the first missing export, so *error names only that one.
  const bool bound = Bind(*library, "_0001_", exports.CreateGuest, error) &&
                     Bind(*library, "_0002_", exports.ReleaseGuest, error) &&
                     Bind(*library, "_0003_", exports.Query, error);
  if (!bound) return nullptr;
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(std::move(library), exports));
}

GuestDriver::GuestDriver(const PluginLibrary& library) : m_library(library) {
  IVexoGuest* guest = nullptr;
  m_createResult = m_library->CreateGuest(0, &guest);
  // The guest is kept only on a nonzero creation answer; otherwise Created stays false.
  if (m_createResult != 0) m_guest = guest;
}

GuestDriver::~GuestDriver() { Release(); }

VexoPtr<IVexoServiceEvents> GuestDriver::ServiceEvents() const {
  VexoPtr<IVexoServiceEvents> events;
  if (m_guest != nullptr) events.QueryFrom(m_guest);
  return events;
}

bool GuestDriver::Initialize(IVexoInterface* host) {
  if (m_guest == nullptr) return false;
  return m_guest->Initialize(host);
}

bool GuestDriver::Start() { return m_guest != nullptr && m_guest->Start(0); }

bool GuestDriver::OnServiceInitEnd() {
  VexoPtr<IVexoServiceEvents> events = ServiceEvents();
  if (events == nullptr) return false;
  events->OnServiceInitEnd();
  return true;
}

bool GuestDriver::OnServicePreStop() {
  VexoPtr<IVexoServiceEvents> events = ServiceEvents();
  if (events == nullptr) return false;
  events->OnServicePreStop();
  return true;
}

bool GuestDriver::Stop() {
  if (m_guest == nullptr) return false;
  return m_guest->Stop();
}

bool GuestDriver::Finalize() {
  if (m_guest == nullptr) return false;
  return m_guest->Finalize();
}

uint32_t GuestDriver::Release() {
  // Exchanging to null makes a second Release, including the destructor's, return 0 without
  // calling the export again.
  IVexoGuest* guest = std::exchange(m_guest, nullptr);
  if (guest == nullptr) return 0;
  return m_library->ReleaseGuest(guest);
}

}  // namespace Vexo::Host
