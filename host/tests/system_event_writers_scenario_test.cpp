// The bundled system-event example replayed through vexo-host: each event
// gives its line. A WMI active-script consumer, a group change and an AMSI
// scan give their kind-45 lines (the script file's MD5, the member's account
// and SID, the MD5 of the scanned buffer's UTF-16 bytes); an IOC match its
// kind-41 line and a remote upload its kind-4 line at once; from the queue's
// worker, a remote-desktop logon its kind-52 line, a denied USB stick its
// kind-47 line, an intrusion report its kind-53 line, a download its kind-14
// line, a blocked URL its kind-51 line (written again by the store's URL
// flush at the stop), a hosts-file change its kind-15 line, a written script
// its kind-30 line and a document opened by Word its kind-31 line.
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
    size_t count = 1;  // how many lines of the run it describes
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
      // The IOC match: the match, 0, the machine id, no user; the match has
      // no time of its own, so the fixed date text and code 3.
      {"IOC match",
       8,
       {{0, "41"},
        {2, "IOC-7f3a:evil.example"},
        {3, "0"},
        {4, "MACHINE-0107"},
        {5, "NT_AUTHORITY\\SYSTEM"},
        {6, "2013-11-21T10:20:30.123+04:00"},
        {7, "3"}}},
      // The upload: origin, inner and packet MD5s, result; eight fields.
      {"upload",
       8,
       {{0, "4"},
        {2, "4"},
        {3, "0123456789abcdef0123456789abcdef"},
        {4, "fedcba9876543210fedcba9876543210"},
        {5, "0"}}},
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
      // The intrusion report: the fixed values, the counter, blocked (action
      // 4), the addresses, ports and MAC texts, the protocol and attack
      // types; the line ends with ';'.
      {"intrusion report",
       // clang-format off
       23,
       {{0, "53"},     {2, "2"},         {3, "64"},
        {4, "12"},     {5, "1"},         {6, ""},
        {7, "33"},     {8, "7"},         {9, "123"},
        {10, "192.168.10.5"},           {11, "10.0.0.7"},
        {12, "51000"}, {13, "445"},      {14, "00:15:5d:01:02:03"},
        {15, "00:15:5d:0a:0b:0c"},      {16, "6"},
        {17, "3"},     {18, "1"},        {19, "43218716"},
        {22, ""}}},
      // clang-format on
      // The download: explorer.exe's MD5 and canonical path, the event's MD5,
      // no target, the URL in Base64, the user, the uid and the empty
      // last-sent group.
      {"download",
       17,
       {{0, "14"},
        {2, "473501942675ed4e4aa00f624e90827f"},
        {3, "3|WINDOWS|\\explorer.exe"},
        {4, "00112233445566778899aabbccddeeff"},
        {5, ""},
        {6, "aHR0cDovL2Rvd25sb2Fkcy5leGFtcGxlLmNvbS90b29sLnppcA=="},
        {7, "WS-0107\\bob"},
        {10, "4294968796"},
        {11, ""},
        {12, ""},
        {13, "0"}}},
      // The blocked URL: the URL in Base64 (its ';' never reaches the line),
      // 32 and 8192, the result code, the user, the classification, 1, the
      // malware type and the category; the store's flush at the stop writes
      // it once more.
      {"blocked URL",
       21,
       {{0, "51"},
        {2, "aHR0cDovL2JhZC5leGFtcGxlLm5ldC94O3k="},
        {6, "32"},
        {7, "8192"},
        {8, "12"},
        {9, "NT_AUTHORITY\\SYSTEM"},
        {10, "32"},
        {11, "1"},
        {12, "3"},
        {13, "126"},
        {19, "1"},
        {20, "1"}},
       2},
      // The application-control lines lack the report items: rejected, each
      // goes out as a kind-60 line. One is the blocked URL's; the other the
      // document Word opened, whose result nothing answered (undefined, 26),
      // so that it takes the zero-trust road.
      {"rejected application-control line", 5, {{0, "60"}}, 2},
      // The hosts-file change: PowerShell's uid, MD5, canonical path, the
      // user and the empty last-sent group.
      {"hosts file",
       14,
       {{0, "15"},
        {2, "4294971396"},
        {3, "b56b25f8f4e31310fef3d107ec46d853"},
        {4, "3|SYSTEM|\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {5, "WS-0107\\bob"},
        {8, ""},
        {9, ""},
        {10, "0"}}},
      // The written script: PowerShell's MD5, path and uid, the script by its
      // extension, the flag words, its size, the mode and the user.
      {"script file",
       21,
       {{0, "30"},
        {2, "b56b25f8f4e31310fef3d107ec46d853"},
        {3, "3|SYSTEM|\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {4, "4294971396"},
        {5, ".ps1"},
        {7, "16384"},
        {8, "32768"},
        {9, "8"},
        {11, "1"},
        {12, "WS-0107\\bob"}}},
      // The document Word opened: Word's MD5 and path, the event id as the
      // process key, the document by its extension and its MD5, the flag
      // words, Word's command line from the history, the mode and the user.
      {"file access",
       21,
       {{0, "31"},
        {2, "d1551009f0ad6d68c4a18e049cc7c889"},
        {3, "3|PROGRAM_FILES|\\Office\\WINWORD.EXE"},
        {4, "14"},
        {5, ".docm"},
        {6, "caef84225f68bdb9aa027f74acd9e470"},
        {7, "16384"},
        {8, "32768"},
        {9, "\"C:\\Program Files\\Office\\WINWORD.EXE\" /n"},
        {11, "1"},
        {12, "WS-0107\\bob"}}},
  };
  size_t described = 0;
  for (const Expected& line : expected) {
    SCOPED_TRACE(line.name);
    described += line.count;
    size_t matching = 0;
    for (const auto& fields : lines) {
      bool same = fields.size() == line.fieldCount;
      for (const auto& [at, text] : line.fields) same = same && at < fields.size() && fields[at] == text;
      if (same) ++matching;
    }
    EXPECT_EQ(matching, line.count);
    if (matching == line.count) continue;
    // What the run wrote of that kind, to see the difference.
    for (const auto& fields : lines) {
      if (fields.empty() || fields[0] != line.fields[0].second) continue;
      std::string text;
      for (size_t at = 0; at < fields.size(); ++at) text += (at == 0 ? "" : ";") + fields[at];
      ADD_FAILURE() << "written: " << text << " (" << fields.size() << " fields)";
    }
  }
  EXPECT_EQ(lines.size(), described);
}

}  // namespace
