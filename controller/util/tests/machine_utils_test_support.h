// Helpers of the tests that run the machine, file, account and process
// utilities on a staged machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controller/util/files/account_names.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/system/process_history_hooks.h"
#include "controller/util/files/wow64_guest_support.h"
#include "framework/vexo_interface.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"

namespace UtilTest {

inline constexpr char16_t kAliceSid[] = u"S-1-5-21-1-2-3-1001";
inline constexpr char16_t kBobSid[] = u"S-1-5-21-1-2-3-1002";
inline constexpr uint32_t kAliceProcess = 2000;
inline constexpr uint32_t kBobProcess = 2001;

// A machine with alice and bob logged on, each with one process.
inline Vexo::Os::SimMachineBuilder WithTwoUsers() {
  Vexo::Os::SimMachineBuilder builder;
  builder.User(kAliceSid, u"alice", u"PC")
      .User(kBobSid, u"bob", u"PC")
      .Process({.id = kAliceProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 1, .userSid = kAliceSid})
      .Process({.id = kBobProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 1, .userSid = kBobSid});
  return builder;
}

// Forgets every looked-up function and kept fact, so that each test sees the
// machine it staged.
inline void ForgetKeptFacts() {
  Vexo::Controller::ResetNativeFileCallsForTesting();
  Vexo::Controller::ResetProcessCallsForTesting();
  Vexo::Controller::ResetMachineFactsForTesting();
  Vexo::Controller::ResetIsWow64GuestMachineSupportedForTesting();
}

// A handle closed at the end of the scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(Vexo::Os::HANDLE handle) : m_handle(handle) {}
  ~ScopedHandle() {
    if (m_handle != nullptr && m_handle != Vexo::Os::INVALID_HANDLE_VALUE) {
      Vexo::Os::CloseHandle(m_handle);
    }
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  Vexo::Os::HANDLE Get() const { return m_handle; }

 private:
  Vexo::Os::HANDLE m_handle;
};

// The host's process history as a test scripts it; installed for the life of
// the object. Counts the questions it is asked.
class FakeProcessHistory final : public Vexo::Controller::ProcessHistoryHooks {
 public:
  FakeProcessHistory() { m_previous = Vexo::Controller::InstallProcessHistoryHooks(this); }
  ~FakeProcessHistory() override { Vexo::Controller::InstallProcessHistoryHooks(m_previous); }
  FakeProcessHistory(const FakeProcessHistory&) = delete;
  FakeProcessHistory& operator=(const FakeProcessHistory&) = delete;

  bool FindProcess(IVexoInterface* serviceProvider, uint32_t processId,
                   Vexo::Controller::HistoryProcessFacts& facts) override {
    ++questions;
    lastProvider = serviceProvider;
    lastProcessId = processId;
    if (!known) {
      return false;
    }
    facts = answer;
    return true;
  }

  bool known = false;
  Vexo::Controller::HistoryProcessFacts answer;
  int questions = 0;
  IVexoInterface* lastProvider = nullptr;
  uint32_t lastProcessId = 0;

 private:
  Vexo::Controller::ProcessHistoryHooks* m_previous = nullptr;
};

// Stands for the host's service provider, which the utilities only hand on
// to the process history; it answers no interface.
class StandInServiceProvider final : public IVexoInterface {
 public:
  void AddRef() override {}
  uint32_t Release() override { return 1; }
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }
};

}  // namespace UtilTest
