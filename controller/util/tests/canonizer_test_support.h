// A staged machine and users for the canonizer tests, and a recorder of the
// canonizer's calls into the hash knowledge cache and the monitoring rules.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/util/paths/canonizer_hooks.h"
#include "controller/util/paths/path_drive_type.h"
#include "machine_utils_test_support.h"
#include "platform/os/drives.h"
#include "platform/os/machine.h"
#include "platform/os/system_info.h"

namespace UtilTest {

inline constexpr char16_t kAlice[] = u"PC\\alice";
inline constexpr uint32_t kRemoteAliceProcess = 2002;

// A 64-bit machine with a fixed drive D:, a network drive Z: mapped only in
// alice's logon session, the folders the tests name (the system tells the
// type of a drive from an existing folder of it), and alice's second process running in
// a remote session with a temp folder of that session.
inline Vexo::Os::SimMachineBuilder CanonizerMachine() {
  Vexo::Os::SimMachineBuilder builder = WithTwoUsers();
  builder.Drive(u'D', Vexo::Os::DRIVE_FIXED)
      .NetworkDrive(u'Z', u"\\\\filer\\alice", kAliceSid)
      .File(u"C:\\Program Files\\App\\app.exe", "MZ")
      .File(u"C:\\Windows\\explorer.exe", "MZ")
      .Directory(u"C:\\Windows\\System32")
      .Directory(u"C:\\Users\\alice\\AppData\\Local\\Temp\\2")
      .Directory(u"C:\\Users\\alice\\AppData\\Local\\Temp\\21")
      .Directory(u"C:\\Users\\alice\\AppData\\Roaming")
      .Directory(u"D:\\x")
      .Directory(u"D:\\RECYCLER\\S-1")
      .Session(2, Vexo::Os::WTS_PROTOCOL_TYPE_RDP)
      .Process({.id = kRemoteAliceProcess,
                .imagePath = u"C:\\Windows\\explorer.exe",
                .environment = std::vector<std::u16string>{u"TEMP=C:\\Users\\alice\\AppData\\Local\\Temp\\2",
                                                           u"TMP=C:\\Users\\alice\\AppData\\Local\\Temp\\2"},
                .sessionId = 2,
                .userSid = kAliceSid});
  return builder;
}

// Records what the canonizer tells the layers built on it.
class RecordingCanonizerHooks final : public Vexo::Controller::CanonizerHooks {
 public:
  RecordingCanonizerHooks() { m_previous = Vexo::Controller::InstallCanonizerHooks(this); }
  ~RecordingCanonizerHooks() override { Vexo::Controller::InstallCanonizerHooks(m_previous); }
  RecordingCanonizerHooks(const RecordingCanonizerHooks&) = delete;
  RecordingCanonizerHooks& operator=(const RecordingCanonizerHooks&) = delete;

  void RegisterHashKnowledgeUser(std::u16string_view user, Vexo::Os::HANDLE token) override {
    registeredUsers.emplace_back(user);
    registeredTokens.push_back(token);
  }
  void RefreshStartupFolderRules(std::u16string_view folders, std::u16string_view tokenText,
                                 Vexo::Os::HANDLE /*token*/) override {
    refreshedFolders.push_back(std::u16string(tokenText) + u"=" + std::u16string(folders));
  }

  std::vector<std::u16string> registeredUsers;
  std::vector<Vexo::Os::HANDLE> registeredTokens;
  std::vector<std::u16string> refreshedFolders;

 private:
  Vexo::Controller::CanonizerHooks* m_previous = nullptr;
};

// Every canonizer test starts from a machine it staged, with nothing kept
// from an earlier machine.
class CanonizerTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetKeptFacts();
    Vexo::Controller::ResetPathDriveTypeCacheForTesting();
  }
  void TearDown() override {
    ForgetKeptFacts();
    Vexo::Controller::ResetPathDriveTypeCacheForTesting();
  }
};

}  // namespace UtilTest
