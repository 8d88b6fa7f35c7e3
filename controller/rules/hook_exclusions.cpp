/*
 * Reads a HooksConfiguration element into per-detection exclusion records whose process names are
 * stored as checksums, and computes those checksums. ParseHooksConfiguration keeps the version and
 * passes each Exclusion child to ReadExclusion. ReadExclusion groups each ProcessList's checksums
 * under the Action element that precedes it.
 */
#include "controller/rules/hook_exclusions.h"

#include <vector>

#include "controller/rules/detection_settings.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "platform/maker/kvlutil/crc32.h"

namespace Vexo::Controller {

// Upper-cases the name, then lays each UTF-16 unit out low byte first, e.g. "A" becomes bytes 41
// 00, and runs the CRC over those bytes. Names that differ only in case therefore give the same
// checksum.
uint32_t ProcessNameChecksum(std::u16string_view name) {
  const std::u16string upper = ProcessLocale::ToUpper(name);
  std::vector<uint8_t> bytes;
  bytes.reserve(upper.size() * 2);
  for (char16_t unit : upper) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return ~CRC32_Mem(bytes.data(), bytes.size(), 0xFFFFFFFFu);
}

namespace {

// ProcessList entries go to the group of the last Action before them; entries before any Action
// land in group 255. A repeated Action empties its group again, while groupCount counts every
// Action element, repeats included. Send is not accepted here, so "Send" also makes group 255.
ExclusionRecord ReadExclusion(KvlXmlNode* exclusion) {
  ExclusionRecord record;
  uint8_t current = kActionNotSet;
  for (KvlXmlNode* node = XML_NodeFirstChild(exclusion); node != nullptr; node = XML_NodeNext(node)) {
    if (IsElementNamed(node, "IDDetection")) {
      record.detectionId = static_cast<uint32_t>(ElementInteger(node));
    } else if (IsElementNamed(node, "Action")) {
      current = ActionFromKeyword(ElementText(node).c_str(), false);
      record.overrideAction = kActionNotSet;
      ++record.groupCount;
      record.groups[current].clear();
    } else if (IsElementNamed(node, "ProcessList")) {
      const std::string list = ElementText(node);
      size_t start = 0;
      while (start <= list.size()) {
        // Splits on ';' with empty pieces skipped, converting each piece from UTF-8 before taking
        // its checksum.
        const size_t end = std::min(list.find(';', start), list.size());
        if (end > start) {
          record.groups[current].insert(ProcessNameChecksum(Utf8ToUtf16(list.substr(start, end - start))));
        }
        start = end + 1;
      }
    }
  }
  return record;
}

}  // namespace

HookExclusionState ParseHooksConfiguration(KvlXmlNode* element) {
  HookExclusionState state;
  for (KvlXmlNode* node = XML_NodeFirstChild(element); node != nullptr; node = XML_NodeNext(node)) {
    if (IsElementNamed(node, "Version")) {
      // Only the low byte is kept, e.g. 258 becomes 2.
      state.version = static_cast<uint8_t>(ElementInteger(node) & 0xFF);
    } else if (IsElementNamed(node, "Exclusion")) {
      ExclusionRecord record = ReadExclusion(node);
      state.records.emplace(record.detectionId, std::move(record));  // a later one of the same id is ignored
    }
  }
  return state;
}

}  // namespace Vexo::Controller
