// The names under which this machine reaches itself (its computer name, the
// loopback addresses and names, its addresses, and the loopback names of its
// hosts file) and its local shares: what lets a UNC path that leads back to
// this machine be turned into its local folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

struct LocalShare {
  std::u16string name;
  std::u16string path;  // the local folder
};

// In this order: the computer name (when known); "127.0.0.1", "::1",
// "localhost"; every address the resolver gives for the computer name; the
// names of the hosts file (HKLM Tcpip\Parameters "DataBasePath" or
// "%SystemRoot%\System32\drivers\etc", then "\hosts") given to a loopback
// address.
std::vector<std::u16string> LoadLocalHostNames();

// The first name of each line of a hosts file whose address is exactly
// "127.0.0.1" or "::1"; '#' starts a comment, a name still pending at the end
// of the text (no line break after it) is dropped.
std::vector<std::u16string> ParseHostsFileLoopbackNames(std::string_view bytes);

// The shares of this machine that have a name and a local folder
// (NetShareEnum at level 502).
std::vector<LocalShare> LoadLocalShares();

}  // namespace Vexo::Controller
