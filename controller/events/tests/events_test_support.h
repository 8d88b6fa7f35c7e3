// A staged machine with a canonizer, and recording stand-ins for what the
// events ask of the controller core, for the event tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/events/event_services.h"
#include "controller/util/config/install_directory.h"
#include "controller/util/config/install_path.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/path_drive_type.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/system/process_facts.h"
#include "platform/os/machine.h"

namespace EventsTest {

// The SID that both staged processes run under, so process lookups can tie them to the user
// "alice".
inline constexpr char16_t kAliceSid[] = u"S-1-5-21-1-2-3-1001";
// Process id of the staged explorer.exe, which is also the parent id of kAliceEditor.
inline constexpr uint32_t kAliceProcess = 2000;
inline constexpr uint32_t kAliceEditor = 2100;

inline Vexo::Os::SimMachineBuilder EventsMachine() {
  Vexo::Os::SimMachineBuilder builder;
  builder.User(kAliceSid, u"alice", u"PC")
      .File(u"C:\\Windows\\explorer.exe", "MZ")
      .File(u"C:\\Program Files\\Editor\\editor.exe", "MZ")
      .File(u"C:\\Data\\report.doc", "x")
      .Share(u"C$", u"C:\\")
      .Process({.id = kAliceProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 1, .userSid = kAliceSid})
      .Process({.id = kAliceEditor,
                .parentId = kAliceProcess,
                .imagePath = u"C:\\Program Files\\Editor\\editor.exe",
                .sessionId = 1,
                .userSid = kAliceSid});
  return builder;
}

// What the events ask of the controller core, answered from tables the test
// fills, with every call counted.
class FakeEventServices final : public Vexo::Controller::EventServices {
 public:
  // Installs this fake and keeps whatever was installed before; the destructor puts that one back.
  // Copying is deleted because two copies would both restore the same previous services.
  FakeEventServices() { m_previous = Vexo::Controller::InstallEventServices(this); }
  ~FakeEventServices() override { Vexo::Controller::InstallEventServices(m_previous); }
  FakeEventServices(const FakeEventServices&) = delete;
  FakeEventServices& operator=(const FakeEventServices&) = delete;

  // Counts every call, misses included, and returns nullptr for an unknown key. The returned
  // pointer is owned by the entries map and stays valid only until that key is replaced or the
  // fake is destroyed.
  Vexo::Controller::ProcessUserEntry* AcquireProcessInfo(uint64_t processKey) override {
    ++acquired;
    const auto found = entries.find(processKey);
    return found != entries.end() ? found->second.get() : nullptr;
  }
  // Only counts, so a test can compare released against acquired to see that each acquire was
  // paired.
  void ReleaseProcessInfo(Vexo::Controller::ProcessUserEntry* /*entry*/) override { ++released; }
  // Records the keys in call order, ignores the token and always reports success.
  bool UpdateProcessInfo(uint64_t processKey, Vexo::Os::HANDLE /*token*/) override {
    updatedKeys.push_back(processKey);
    return true;
  }
  void Housekeep(uint64_t processKey) override { housekept.push_back(processKey); }
  IVexoInterface* HostServiceProvider() override { return serviceProvider; }
  // Returns 0 for any process id with no row in processUids.
  uint64_t ResolveProcessUid(uint64_t processId) override {
    const auto found = processUids.find(processId);
    return found != processUids.end() ? found->second : 0;
  }
  // Appends a field-by-field copy of each row of related to out, without clearing out first, and
  // returns 0 whatever the number of rows. The md5 is ignored, so every hash gets the same rows.
  uint32_t HistoryCollectRelated(std::span<const uint8_t, 16> /*md5*/,
                                 std::vector<Vexo::Controller::AgentProcessEntry>& out) override {
    ++historyAsked;
    for (const auto& entry : related) {
      Vexo::Controller::AgentProcessEntry copy;
      copy.firstFlag = entry.firstFlag;
      copy.remoteFlag = entry.remoteFlag;
      copy.address = entry.address;
      copy.addressLength = entry.addressLength;
      copy.peerHost = entry.peerHost;
      copy.peerUser = entry.peerUser;
      copy.thirdText = entry.thirdText;
      out.push_back(std::move(copy));
    }
    return 0;
  }
  // The record pointer is ignored, so all file records share one flag word.
  uint64_t FileRecordFlags(Vexo::Controller::FileRecord* /*record*/) override { return fileRecordFlags; }
  // Bits only accumulate and are never cleared: setting 0x1 and then 0x4 leaves 0x5.
  void SetFileRecordFlagBits(Vexo::Controller::FileRecord* /*record*/, uint64_t bits) override {
    fileRecordFlags |= bits;
  }
  uint64_t PathRecordFlags(Vexo::Controller::PathRecord* /*record*/) override { return pathRecordFlags; }
  // Like the file flags, ORs into one word shared by every path record.
  void SetPathRecordFlags(Vexo::Controller::PathRecord* /*record*/, uint64_t bits) override { pathRecordFlags |= bits; }
  bool ProcessRecordStoreExists() override { return true; }
  // ORs into one word whatever the md5, so flags set for different hashes mix together.
  void SetProcessRecordFlags(std::span<const uint8_t, 16> /*md5*/, uint64_t bits) override {
    processRecordFlags |= bits;
  }

  // An entry of the process's user (no token) for AcquireProcessInfo.
  void AddEntry(uint64_t processKey, std::u16string_view user) {
    // The map owns the new entry, and a second AddEntry for the same key destroys the earlier one.
    // Only the characters of user are copied into userText.
    auto entry = std::make_unique<Vexo::Controller::ProcessUserEntry>();
    std::copy(user.begin(), user.end(), entry->userText);
    entries[processKey] = std::move(entry);
  }

  std::map<uint64_t, std::unique_ptr<Vexo::Controller::ProcessUserEntry>> entries;
  std::vector<Vexo::Controller::AgentProcessEntry> related;
  std::map<uint64_t, uint64_t> processUids;  // for ResolveProcessUid
  IVexoInterface* serviceProvider = nullptr;
  int acquired = 0;
  int released = 0;
  int historyAsked = 0;
  std::vector<uint64_t> updatedKeys;
  std::vector<uint64_t> housekept;
  uint64_t fileRecordFlags = 0;
  uint64_t pathRecordFlags = 0;
  uint64_t processRecordFlags = 0;

 private:
  Vexo::Controller::EventServices* m_previous = nullptr;
};

// Each test runs on the machine it stages, with the embedded canonizer and
// nothing kept from an earlier machine.
class EventsTestBase : public ::testing::Test {
 protected:
  // Clears the cached native calls, facts and paths, so that nothing from an earlier test is seen
  // before this one stages its machine.
  void SetUp() override { Forget(); }
  // The canonizer is destroyed before the caches are reset.
  void TearDown() override {
    Vexo::Controller::DestroyCanonizer();
    Forget();
  }
  void Stage(const Vexo::Os::SimMachineBuilder& builder) {
    // The new scope is installed before any previous scope held here is destroyed by the
    // assignment.
    m_machine = std::make_unique<Vexo::Os::SimMachineScope>(builder.Install());
    // Created only after the machine is installed, so the canonizer is built against the staged
    // machine.
    Vexo::Controller::CreateCanonizer(nullptr, nullptr);
  }
  static void Forget() {
    Vexo::Controller::ResetNativeFileCallsForTesting();
    Vexo::Controller::ResetProcessCallsForTesting();
    Vexo::Controller::ResetMachineFactsForTesting();
    Vexo::Controller::ResetPathDriveTypeCacheForTesting();
    Vexo::Controller::ResetInstallPathCacheForTesting();
    Vexo::Controller::ResetInstallDirectoryPrefixForTesting();
  }

  // Constructed with the fixture, so the fake is installed for the whole test, including SetUp and
  // TearDown.
  FakeEventServices services;

 private:
  // Keeps the staged machine installed until the fixture is destroyed; being declared after
  // services, it is destroyed before the fake is uninstalled.
  std::unique_ptr<Vexo::Os::SimMachineScope> m_machine;
};

// Casts each UTF-16 unit to one char, which is exact only for ASCII text.
inline std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

}  // namespace EventsTest
