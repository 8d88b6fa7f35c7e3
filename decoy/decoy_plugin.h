// QTDecoyPlugin: the guest object of the decoy-files plug-in, created by the
// export `_0001_` and driven by the host through IVexoGuest. Initialize makes
// the protection object, Start activates it, Stop waits (bounded) for its
// running evidence analyses and withdraws its configuration, Finalize lets
// it go. The protection itself stops at the host's pre-stop or when it is
// switched off, not at the guest's Stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "decoy/decoy_files_tech.h"
#include "framework/vexo_ptr.h"
#include "hostapi/guest.h"

namespace Vexo::Decoy {

inline constexpr char16_t kDecoyPluginName[] = u"QTDecoy";

class QTDecoyPlugin final : public IVexoGuest {
 public:
  // A guest with state 1 and one reference.
  QTDecoyPlugin() = default;

  // IVexoInterface. QueryInterface answers IVexoGuest, and IVexoServiceEvents
  // with the protection object's, through which the host's life-cycle events
  // reach the protection.
  void AddRef() override;
  uint32_t Release() override;
  uint32_t QueryInterface(VexoIID id, void** out) override;

  // IVexoGuest
  bool Initialize(IVexoInterface* host) override;
  bool Finalize() override;
  bool Start(uint32_t argument) override;
  bool Stop() override;
  bool StopAndFinalize() override;
  bool GetPluginInfo(IVexoPluginInfo** info) override;
  bool ReservedQuery10(uint32_t) override { return true; }
  uint32_t GetLastError() override;
  const char16_t* GetName() override { return kDecoyPluginName; }
  uint32_t GetObjectId() override { return kDecoyObjectId; }

  uint32_t State() const { return m_state; }
  DecoyFilesTech* Protection() const { return m_protection.get(); }

 private:
  class Info final : public IVexoPluginInfo {
   public:
    explicit Info(QTDecoyPlugin& guest) : m_guest(guest) {}
    bool ReservedQuery1(uint32_t) override { return true; }
    bool ReservedQuery2(uint32_t) override { return true; }
    uint32_t GetObjectId() override { return kDecoyObjectId; }
    bool ReservedQuery4(uint32_t) override { return true; }
    bool GetState(uint32_t* state) override;
    uint32_t GetLastError() override;

   private:
    QTDecoyPlugin& m_guest;
  };

  ~QTDecoyPlugin() = default;

  bool DoInitialize(IVexoInterface* host);
  bool DoStart();
  bool DoStop();
  bool DoFinalize();

  Info m_info{*this};
  std::atomic<uint32_t> m_state{kGuestStateCreated};
  VexoPtr<IVexoInterface> m_host;
  VexoPtr<DecoyFilesTech> m_protection;
  std::atomic<uint32_t> m_refCount{1};
};

}  // namespace Vexo::Decoy
