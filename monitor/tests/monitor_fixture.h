// A monitoring-module guest on the host stand-in, with a manual clock (which
// starts on Monday 2024-01-01 at the given UTC time), a plain simulated
// machine, an empty System event log and audit policy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/stand_in_host.h"
#include "monitor/guest.h"
#include "monitor/module_config.h"
#include "monitor/module_ids.h"
#include "monitor/tagged_new.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/audit_policy.h"
#include "platform/os/event_log.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Monitor::Testing {

// File time of 2024-01-01 (a Monday) at hh:mm UTC.
inline uint64_t MondayAt(uint32_t hour, uint32_t minute) {
  return Os::ManualClock::kDefaultFileTime + (uint64_t{hour} * 3600 + uint64_t{minute} * 60) * 10'000'000;
}

// Seconds since 1970 of 2024-01-01 00:00 UTC.
inline constexpr int64_t kMondayUnix = 1'704'067'200;

class MonitorFixture : public ::testing::Test {
 protected:
  explicit MonitorFixture(uint64_t fileTime = MondayAt(0, 0)) : m_clock(Os::ManualClock::kDefaultMonotonic, fileTime) {}

  ~MonitorFixture() override {
    if (m_guest != nullptr) {
      m_guest->Stop();
      m_guest->Finalize();
      m_guest->Release();
    }
  }

  Host::StandInHost& HostStandIn() { return m_host; }
  Host::ConfigService& Store() { return m_host.Config(); }

  CModOLGuest& Guest() {
    if (m_guest == nullptr) m_guest = NewTagged<CModOLGuest>();
    return *m_guest;
  }

  CModOLGuest& StartedGuest() {
    EXPECT_TRUE(Guest().Initialize(m_host.Interface()));
    EXPECT_TRUE(Guest().Start(0));
    return Guest();
  }

  CModOLCfgMgr& Config() { return *Guest().Config(); }

  // The guest's threads have ended or sleep until a later moment.
  void Settle() { ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000)); }

  void Advance(uint64_t ms) {
    m_host.Timers().AdvanceClock(m_clock.Manual(), ms, &ZTLP_NextWakeUp, [] { ZTLP_AwaitThreadsIdle(10'000); });
  }

  // The (scope, item) of every store write since the log was last cleared.
  std::vector<std::pair<int64_t, uint32_t>> Writes() const {
    std::vector<std::pair<int64_t, uint32_t>> writes;
    for (const Host::HostCall& call : m_host.Log().CallsOf("IConfigTransport::SetItem")) {
      writes.emplace_back(call.arguments.at(1), static_cast<uint32_t>(call.arguments.at(2)));
    }
    return writes;
  }

  Os::ScopedManualClock m_clock;
  Os::SimMachineScope m_machine = Os::SimMachineBuilder().Install();
  Os::ScopedSystemEventLog m_eventLog{{}};
  Os::ScopedAuditPolicy m_auditPolicy{Os::AuditPolicyState{}};
  Host::StandInHost m_host;
  CModOLGuest* m_guest = nullptr;
};

}  // namespace Vexo::Monitor::Testing
