// The environment the KVTracking program runs in on this platform: the
// simulated machine, the Zrk kit's properties, the tracking server and the
// HTTP time-out cap, read from the JSON file that VEXO_TRACKING_ENVIRONMENT
// names (see the README). Without that variable the program runs on an empty
// machine with no kit and no tracking server.
//
//   {"tracking_server": "127.0.0.1:8080",
//    "http_timeout_ms": 1000,
//    "machine": { ...as in a vexo-host scenario... },
//    "variables": {"Skirra_SiteId": "..."},
//    "missing_functions": [{"module": "kernel32", "name": "GetVersionExW"}],
//    "kit": {"properties": {"0x4009701": "text", "0x4009028": 7},
//            "failures": {"get_default_context": "0x80004005"}},
//    "com_failures": {"CoInitializeSecurity": "0x80010119"}}
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace Vexo::Tracking {

class EnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the environment put in place, undone when it is destroyed.
class StandInEnvironment {
 public:
  StandInEnvironment();
  ~StandInEnvironment();
  StandInEnvironment(const StandInEnvironment&) = delete;
  StandInEnvironment& operator=(const StandInEnvironment&) = delete;

  // Reads and installs the environment of a JSON text; throws
  // EnvironmentError naming the member at fault.
  void Install(const std::string& json);

 private:
  struct Installed;
  std::unique_ptr<Installed> m_installed;
};

// The program's arguments joined into one Windows command line, each quoted
// as CommandLineToArgvW reads it back.
std::u16string JoinArguments(int count, const char* const* arguments);

}  // namespace Vexo::Tracking
