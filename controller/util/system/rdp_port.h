// Remote-access ports: the fixed list and the machine's configured RDP port.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// The RDP listener's port: the 4-byte value "PortNumber" of
// HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp
// (64-bit view), else 3389. Read once per process and kept.
uint32_t GetRdpPortNumber();

// Side 0: false. The port tested is portB for side 1 and portA for any other
// side: true when it is 5985, 3389 or 1900, and for side 1 also when portB is
// the configured RDP port.
bool IsRdpPort(uint32_t side, uint16_t portA, uint16_t portB);

// Forgets the kept port, so that a test reads the staged registry again.
void ResetRdpPortForTesting();

}  // namespace Vexo::Controller
