// The bundled system-event example replayed through vexo-host: a WMI
// active-script consumer, a group change and an AMSI scan each give their
// kind-45 line, with the script file's MD5, the member's account and SID,
// and the MD5 of the scanned buffer's UTF-16 bytes; a remote-desktop logon
// gives its kind-52 line and a denied USB stick its kind-47 line, both from
// the queue's worker.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/scenario_replay.h"

namespace {

using namespace Vexo::Host::Testing;

std::vector<std::string> SystemEventFieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream text(line);
  std::string field;
  while (std::getline(text, field, ';')) fields.push_back(field);
  if (!line.empty() && line.back() == ';') fields.emplace_back();
  return fields;
}

// The event lines of the run (all but the agent's start line), as fields
// (the kind first).
std::vector<std::vector<std::string>> SystemEventLinesOf(const ScenarioRun& run) {
  std::vector<std::vector<std::string>> lines;
  for (const std::string& line : LogLines(run)) {
    if (!line.starts_with("0;")) lines.push_back(SystemEventFieldsOf(line));
  }
  return lines;
}

TEST(SystemEventWritersScenario, EachEventGivesItsLine) {
  const ScenarioRun run = ReplayScenario("system_event_writers_scenario.json");
  ASSERT_EQ(run.exitCode, 0);
  const auto lines = SystemEventLinesOf(run);
  struct Expected {
    const char* name;
    size_t fieldCount;
    std::vector<std::pair<size_t, std::string>> fields;
  };
  const Expected expected[] = {
      // The active script: the consumer, the command line, the client, the
      // user, local, the script path and the MD5 of the script file.
      {"active script",
       23,
       {{0, "45"},
        {1, "1"},
        {3, "ActiveScriptEventConsumer"},
        {4, "wscript.exe C:\\Users\\bob\\Documents\\task.vbs"},
        {5, "WS-0107"},
        {6, "WS-0107\\bob"},
        {7, "1"},
        {8, "C:\\Users\\bob\\Documents\\task.vbs"},
        {9, "027e061cfa9de5693fc2f986eb37d918"}}},
      // The group change: added (1), the group, the member's account from
      // its SID, local, and the SID.
      {"group change",
       23,
       {{0, "45"},
        {1, "1"},
        {3, "Administrators"},
        {6, "WS-0107\\bob"},
        {7, "1"},
        {8, "S-1-5-21-2977417405-3516389170-2190712871-1104"}}},
      // The AMSI scan: the application, the process path, the content name,
      // no user (the log form of none), not local, the buffer's MD5.
      {"AMSI scan",
       23,
       {{0, "45"},
        {1, "17"},
        {3, "PowerShell_10.0.19041.1"},
        {4, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {5, "C:\\Users\\bob\\Documents\\fetch.ps1"},
        {6, "NT_AUTHORITY\\SYSTEM"},
        {7, "0"},
        {9, "450ccc93d6849b6c8af18e3543a34c18"}}},
      // The remote-desktop logon: logged on (action 0), type 10, result 0,
      // the account, interactive, the client's name, address and port.
      {"session login",
       20,
       {{0, "52"},
        {2, "0"},
        {3, "10"},
        {4, "0"},
        {5, "WS-0107\\bob"},
        {6, "1"},
        {7, "LAPTOP-22"},
        {8, "10.1.2.3"},
        {9, "3389"}}},
      // The denied device: the operation id, the device type, denied, the
      // path, the unique id, the class, an empty text, the description, the
      // maker and the description again.
      {"device control",
       17,
       {{0, "47"},
        {2, "2"},
        {3, "3"},
        {4, "1"},
        {5, "E:\\"},
        {6, "USBSTOR\\Disk&Ven_Acme&Prod_Stick\\0001"},
        {7, "DiskDrive"},
        {8, ""},
        {9, "Acme Stick USB Device"},
        {10, "Acme"},
        {11, "Acme Stick USB Device"}}},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t index = 0; index < lines.size(); ++index) {
    SCOPED_TRACE(expected[index].name);
    EXPECT_EQ(lines[index].size(), expected[index].fieldCount);
    for (const auto& [at, text] : expected[index].fields) {
      ASSERT_LT(at, lines[index].size());
      EXPECT_EQ(lines[index][at], text) << "field " << at;
    }
  }
}

}  // namespace
