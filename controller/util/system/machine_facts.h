// Facts of the machine and the operating system: remote sessions, the
// processor architecture of processes and of the system, the computer name,
// the server edition, running processes by image name, and how paths of the
// other architecture's view are spelled on a 64-bit host. Every failure of a
// system call ends in a neutral answer (false, 0 or an empty text). The facts
// that cannot change while the process lives, and the system functions that
// not every Windows version has, are looked up once and kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

// False for session 0 and for console sessions; true for remote sessions
// (client protocol not 0) and whenever the session facts cannot be read.
bool IsRemoteSessionToken(Os::HANDLE token);

// The machine code of the process: its WOW64 guest machine, the machine an
// Arm64 host emulates it as, or 0 when it runs natively (or nothing can be
// learned).
uint16_t GetProcessMachine(Os::HANDLE process);

// The machine code of the operating system (kept).
uint16_t GetNativeMachine();

// True for a native machine of 0x8664 or 0xAA64.
bool IsSixtyFourBitHost();

// True for an Arm machine code: ARM64 (0xAA64) or ARM Thumb-2 (0x01C4).
bool IsArmMachine(uint16_t machine);

// The computer's DNS host name (kept); empty when it cannot be read.
const std::u16string& GetComputerNameText();

// Whether the system is a server edition (kept; true when the version cannot
// be read).
bool IsServerEdition();

// Whether a process whose image file name (the part after the last '\')
// equals `imageName` ignoring case runs; the id of the first one found in
// *processId when asked. Every process id is looked at, however many there
// are.
bool IsProcessRunning(const char16_t* imageName, uint32_t* processId);

// On a 64-bit host, in a process that runs as a guest of another
// architecture: removes " (x86)" (" (Arm)" in an ARM guest) that begins one
// character before the path's first '(', ignoring case. True when it did.
bool RemoveArchSuffix(std::u16string& path);

// Expands the %VARIABLES% of the text in the environment of the token's user
// into `output` (at most 260 units); for %PROGRAMFILES% and
// %COMMONPROGRAMFILES% the architecture suffix is removed. False (output
// empty) when the text holds no "%...%", the expansion fails, or its result
// is empty or still begins with '%'.
bool ExpandPathForUser(Os::HANDLE token, std::u16string_view text, std::u16string& output);

// The shell folder of the token's user as a process of `machine` sees it:
// IMAGE_FILE_MACHINE_TARGET_HOST the host's own folder `hostFolder` (suffix
// removed); on a 64-bit host 0x014C (x86) or, on Arm64, 0x01C4 (ARM32) the
// folder `otherFolder` spelled for that architecture. Empty otherwise.
std::u16string GetFolderPathForMachine(Os::HANDLE token, uint16_t machine, int hostFolder, int otherFolder);

// The system directory of `machine`'s view: the host's own for
// IMAGE_FILE_MACHINE_TARGET_HOST, else the WOW64 directory of a guest
// architecture the host runs. Empty when there is none.
std::u16string GetSystemDirectoryForMachine(uint16_t machine);

// Forgets the kept facts and the looked-up functions, so that a test on a
// newly staged machine sees that machine.
void ResetMachineFactsForTesting();

}  // namespace Vexo::Controller
