// The scenario member "list_folders": folders of the simulated machine whose
// content the main job shows at the end of the run, one JSON line each
// (after the deliverables were given back, so what they planted or removed
// shows):
//
//   {"kind":"folder","phase":"end","path":"C:\\!QVHS.Bin","attributes":"0x00000012",
//    "descriptor":"D:AI(A;OICI;GA;;;WD)","entries":[{"name":"qvhs_critical_file.3g2","size":243,
//    "attributes":"0x00000020"},{"name":"sub","directory":true,"attributes":"0x00000010"}]}
//
// "descriptor" is the security descriptor the folder was created with
// (absent for the default security); entries come in the machine's listing
// order. A folder that does not exist shows as {"kind":"folder","phase":"end",
// "path":"...","exists":false}.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace Vexo::Host {

inline constexpr std::string_view kListFoldersMember = "list_folders";

// Reads the member's value: an array of Windows folder paths. Throws
// ScenarioError naming the element at fault.
std::vector<std::u16string> ReadListFolders(const nlohmann::json& value);

// Writes one line per folder, as seen on the installed machine.
void WriteFolderListings(std::ostream& out, const std::vector<std::u16string>& folders);

}  // namespace Vexo::Host
