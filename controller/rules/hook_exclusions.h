// Hook exclusions: per detection id, the actions that exclude named processes
// (by name checksum) from the hooking component's detections, as the
// behaviours document's "HooksConfiguration" element gives them; the same
// state also carries what the anti-exploit document prints.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/maker/kvlxml/kvlxml.h"

namespace Vexo::Controller {

struct ExclusionRecord {
  uint32_t detectionId = 0;
  uint8_t overrideAction = 0;                    // 0: no action named; 255: one or more named
  uint8_t groupCount = 0;                        // Action elements met
  std::map<uint8_t, std::set<uint32_t>> groups;  // action -> process-name checksums
};

struct HookExclusionState {
  uint8_t version = 0;
  std::map<uint32_t, ExclusionRecord> records;
  std::set<std::u16string> processNames;                           // anti-exploit state only
  std::map<uint32_t, std::set<std::u16string>> consoleExclusions;  // anti-exploit state only
  uint32_t injectMode = 0;                                         // anti-exploit state only
};

// The checksum of a process name: the name upper-cased, CRC-32 over its
// UTF-16 bytes (little-endian) from 0xFFFFFFFF, complemented.
uint32_t ProcessNameChecksum(std::u16string_view name);

// Reads the children of a "HooksConfiguration" element into a fresh state.
HookExclusionState ParseHooksConfiguration(KvlXmlNode* element);

}  // namespace Vexo::Controller
