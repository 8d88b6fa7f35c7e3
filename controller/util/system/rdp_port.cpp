/*
 * Decides whether a connection's port counts as remote access. Three fixed ports are checked
 * first, then, for side 1 only, the RDP port that is read once from the registry and cached in an
 * atomic.
 */
#include "controller/util/system/rdp_port.h"

#include <atomic>

#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

// Always counted as remote access, in this order.
constexpr uint16_t kRemoteAccessPorts[] = {
    5985,
    3389,
    1900,
};

constexpr uint32_t kDefaultRdpPort = 3389;
constexpr char16_t kRdpKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
constexpr char16_t kPortValue[] = u"PortNumber";

// 0: not read yet. Two threads may read at once; both store the same port.
std::atomic<uint64_t> g_port{0};
// This bit is set in every stored value, so a port of 0 read from the registry still differs from
// the unread 0 and is not read again.
constexpr uint64_t kPortKnown = uint64_t{1} << 32;

uint32_t ReadRdpPort() {
  uint32_t port = kDefaultRdpPort;
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kRdpKey, 0, Os::KEY_READ | Os::KEY_WOW64_64KEY, &key) ==
      Os::ERROR_SUCCESS) {
    uint8_t bytes[4] = {};
    Os::DWORD size = sizeof(bytes);
    // A value of any other size keeps 3389, and the four bytes are assembled in little-endian
    // order.
    if (Os::RegQueryValueExW(key, kPortValue, nullptr, nullptr, bytes, &size) == Os::ERROR_SUCCESS &&
        size == sizeof(bytes)) {
      port = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    Os::RegCloseKey(key);
  }
  return port;
}

}  // namespace

uint32_t GetRdpPortNumber() {
  uint64_t kept = g_port.load(std::memory_order_acquire);
  if (kept == 0) {
    kept = kPortKnown | ReadRdpPort();
    g_port.store(kept, std::memory_order_release);
  }
  return static_cast<uint32_t>(kept);
}

bool IsRdpPort(uint32_t side, uint16_t portA, uint16_t portB) {
  if (side == 0) {
    return false;
  }
  // For example, IsRdpPort(2, 3389, 80) is true through portA, and IsRdpPort(1, 80, 3390) is true
  // only when 3390 is the configured port.
  const uint16_t tested = side == 1 ? portB : portA;
  for (const uint16_t port : kRemoteAccessPorts) {
    if (port == tested) {
      return true;
    }
  }
  return side == 1 && portB == GetRdpPortNumber();
}

void ResetRdpPortForTesting() { g_port.store(0, std::memory_order_release); }

}  // namespace Vexo::Controller
