// The simulated machine of a scenario, from its "machine" member: what the
// scenarios need to stage (computer name, Windows version, drives, files,
// registry values, users and processes), on top of the builder's plain
// Windows. The form is documented in the README:
//
//   {"computer_name": "WS-0042",
//    "os": {"major": 10, "minor": 0, "build": 19045, "product": "workstation"},
//    "drives": [{"letter": "D", "type": "removable"}, {"letter": "Z", "network": "\\\\srv\\share"}],
//    "files": [{"path": "C:\\Tools\\a.exe", "content": "MZ"}, {"path": "C:\\Data", "directory": true},
//              {"path": "C:\\Tools\\b.dat", "content_hex": "4D5A0090"}],
//    "registry": [{"key": "HKLM\\SOFTWARE\\X", "name": "Path", "type": "sz", "value": "C:\\X"}],
//    "users": [{"sid": "S-1-5-21-1-2-3-1001", "name": "alice", "domain": "WS-0042"}],
//    "processes": [{"id": 4321, "parent_id": 1000, "image": "C:\\Windows\\notepad.exe",
//                   "command_line": "notepad.exe", "user_sid": "S-1-5-21-1-2-3-1001", "session_id": 1}]}
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/os/machine.h"

namespace Vexo::Host {

// Throws ScenarioError naming the member at fault under `place` ("machine").
Os::SimMachineBuilder MachineFromJson(const nlohmann::json& machine, const std::string& place);

}  // namespace Vexo::Host
