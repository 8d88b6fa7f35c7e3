// One record that the agent's process history relates to a file's content:
// who wrote it, from where. The controller core collects them for an MD5;
// the events read them to find out whether a file was written remotely.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"

namespace Vexo::Controller {

struct AgentProcessEntry {
  uint8_t firstFlag = 0;  // 1 when the history's record counts as a writer of its own
  std::u16string imagePath;
  uint64_t time = 0;               // FILETIME units
  VexoPtr<IVexoInterface> record;  // the history's record, counted
  uint8_t remoteFlag = 0;          // written from another machine
  std::array<uint8_t, 16> address{};
  uint32_t addressLength = 0;  // 4 (IPv4) or 16 (IPv6)
  std::u16string peerHost;
  std::u16string peerUser;
  std::u16string thirdText;
};

}  // namespace Vexo::Controller
