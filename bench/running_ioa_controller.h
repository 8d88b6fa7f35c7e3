// The IOA controller library loaded by file name into the host stand-in,
// initialised and started as the main job does, holding a rule set, on a
// simulated machine with a manual clock. Going, it stops and finalises the
// library, lets the host drop the library's objects and only then unloads it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/deliverable_loader.h"
#include "host/stand_in_host.h"
#include "hostapi/signature_update.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Bench {

class RunningIoaController {
 public:
  RunningIoaController(const std::vector<uint8_t>& rules, Os::SimMachineScope (*installMachine)()) {
    const std::string path = (std::filesystem::path(VEXO_LIBRARY_DIR) / kIoaControllerLibraryName).string();
    m_library = Host::IoaControllerLibrary::Load(path, &m_error);
    if (m_library == nullptr) return;
    m_clock = std::make_unique<Os::ScopedManualClock>();
    m_machine = std::make_unique<Os::SimMachineScope>(installMachine());
    m_host = std::make_unique<Host::StandInHost>();
    m_host->Config().SetBool(0, 0x01016002, true);
    m_host->Config().SetText(0, 0x01012001, u"CUSTOMER-0001");
    m_host->Config().SetBool(0, 0x04009079, true);  // the rule switch: report rules report
    if ((*m_library)->CtrlInitialize(m_host->Interface(), static_cast<IConfigTransport*>(&m_host->Config())) != 0) {
      m_error = "CtrlInitialize failed";
      return;
    }
    (*m_library)->CtrlOnServiceInitEnd();
    const HostValueField data = MakeSignatureData(rules.data(), static_cast<uint32_t>(rules.size()));
    (*m_library)->CtrlUpdateSigFile(kSignatureKindIoaRules, &data);
    m_running = true;
  }

  ~RunningIoaController() {
    if (m_running) {
      (*m_library)->CtrlOnServicePreStop();
      (*m_library)->CtrlFinalize();
    }
    // The host lets go of the library's objects before the library unloads.
    m_host.reset();
    m_machine.reset();
    m_clock.reset();
  }

  RunningIoaController(const RunningIoaController&) = delete;
  RunningIoaController& operator=(const RunningIoaController&) = delete;

  bool Running() const { return m_running; }
  const std::string& Error() const { return m_error; }
  const Host::IoaControllerLibrary& Library() const { return *m_library; }
  Host::StandInHost& HostStandIn() { return *m_host; }

 private:
  std::unique_ptr<Host::IoaControllerLibrary> m_library;  // unloaded last
  std::unique_ptr<Os::ScopedManualClock> m_clock;
  std::unique_ptr<Os::SimMachineScope> m_machine;
  std::unique_ptr<Host::StandInHost> m_host;
  std::string m_error;
  bool m_running = false;
};

}  // namespace Vexo::Bench
