// Facts computed once and kept, and system functions looked up by name the
// first time they are needed and kept for the module's life (a lookup that
// failed is kept too: the function counts as missing). Both are safe against
// concurrent first use; after that they are only read. Each can be forgotten
// again so that tests on differently staged machines stay independent.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/os/modules.h"

namespace Vexo::Controller {

template <typename Value>
class OnceValue {
 public:
  // The kept value; the first caller computes it with `compute`, concurrent
  // first callers wait for it.
  template <typename Compute>
  const Value& Get(Compute&& compute) {
    if (!m_ready.load(std::memory_order_acquire)) {
      std::lock_guard lock(m_lock);
      if (!m_ready.load(std::memory_order_relaxed)) {
        m_value = std::forward<Compute>(compute)();
        m_ready.store(true, std::memory_order_release);
      }
    }
    return m_value;
  }

  // Forgets the value. Only while nobody else uses it.
  void ResetForTesting() {
    std::lock_guard lock(m_lock);
    m_value = Value{};
    m_ready.store(false, std::memory_order_release);
  }

 private:
  std::mutex m_lock;
  std::atomic<bool> m_ready{false};
  Value m_value{};
};

// How RunTimeFunction reaches its module: one that is always loaded
// (GetModuleHandleA), or one loaded for the lookup and kept loaded
// (LoadLibraryExA).
enum class ModuleLoad { AlreadyLoaded, LoadIt };

// A function of a system module, `Function` being its pointer type.
template <typename Function>
class RunTimeFunction {
 public:
  constexpr RunTimeFunction(const char* module, const char* name, ModuleLoad how = ModuleLoad::AlreadyLoaded)
      : m_module(module), m_name(name), m_how(how) {}

  // The address, or null when the function is missing.
  Function Get() {
    return m_address.Get([this] { return Lookup(); });
  }

  void ResetForTesting() { m_address.ResetForTesting(); }

 private:
  Function Lookup() const {
    const Os::HMODULE module =
        m_how == ModuleLoad::LoadIt ? Os::LoadLibraryExA(m_module, nullptr, 0) : Os::GetModuleHandleA(m_module);
    if (module == nullptr) {
      return nullptr;
    }
    return reinterpret_cast<Function>(Os::GetProcAddress(module, m_name));
  }

  const char* const m_module;
  const char* const m_name;
  const ModuleLoad m_how;
  OnceValue<Function> m_address;
};

}  // namespace Vexo::Controller
