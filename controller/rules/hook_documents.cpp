/*
 * Builds two XML texts from parsed state. WriteAntiExploitConfig prints a HookExclusionState
 * (per-id checksum groups, process-name and path exclusions, per-id console exclusions) as wide
 * text. WriteInyectorConfig prints each DetectionSetting's effective action and exception names as
 * narrow text. Both assemble the text by appending in ascending key order, pass every attribute
 * value through Quoted for escaping, and join name sets with '|'.
 */
#include "controller/rules/hook_documents.h"

#include <cstdio>

#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {

namespace {

// Replaces &, <, > and " with their entity forms and copies every other unit. It works for both
// narrow and wide text since the entities are built from single characters. Example: a"b&c becomes
// a&quot;b&amp;c.
template <class Text>
Text EscapeAttribute(const Text& value) {
  Text out;
  out.reserve(value.size());
  for (auto unit : value) {
    switch (unit) {
      case '&':
        out += Text{'&', 'a', 'm', 'p', ';'};
        break;
      case '<':
        out += Text{'&', 'l', 't', ';'};
        break;
      case '>':
        out += Text{'&', 'g', 't', ';'};
        break;
      case '"':
        out += Text{'&', 'q', 'u', 'o', 't', ';'};
        break;
      default:
        out += unit;
    }
  }
  return out;
}

// Joins in the set's order with '|' between names and none at the ends; an empty set gives an
// empty text.
template <class Text, class Set>
Text JoinNames(const Set& names) {
  Text joined;
  bool first = true;
  for (const auto& name : names) {
    if (!first) joined += '|';
    first = false;
    joined += name;
  }
  return joined;
}

// The anti-exploit document knows the actions 0..3 only.
const char* AntiExploitActionName(uint8_t action) { return action <= kActionDump ? ActionName(action) : "Ignore"; }

std::u16string Wide(const std::string& ascii) { return Utf8ToUtf16(ascii); }

std::u16string Quoted(const std::u16string& value) { return u"\"" + EscapeAttribute(value) + u"\""; }
std::string Quoted(const std::string& value) { return "\"" + EscapeAttribute(value) + "\""; }

// Eight upper-case hex digits with leading zeros, e.g. 0x1A2B gives "00001A2B"; the ninth byte
// holds the terminator.
std::string HexChecksum(uint32_t value) {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08X", value);
  return buffer;
}

}  // namespace

// Prints the Detections block only when there are records. It then always prints one procnames
// Exclusion, with an empty value when there are no names, followed by one Exclusion per path and
// one ConsoleExclusions Det per id.
std::u16string WriteAntiExploitConfig(const HookExclusionState& state,
                                      const std::vector<std::u16string>& excludedPaths) {
  std::u16string text = u"<AntiExploitConfig><Version>1</Version><InjectMode>";
  text += Wide(std::to_string(state.injectMode)) + u"</InjectMode>";
  if (!state.records.empty()) {
    text += u"<Detections>";
    for (const auto& [id, record] : state.records) {
      text += u"<Det ID=" + Quoted(Wide(std::to_string(id))) + u" Action=" +
              Quoted(Wide(AntiExploitActionName(record.overrideAction)));
      // A record that met no Action element closes its Det at once. Its override action prints as
      // "Ignore" when it is 255, since AntiExploitActionName names only 0..3.
      if (record.groupCount == 0) {
        text += u"/>";
        continue;
      }
      text += u">";
      // Each action group prints its checksums as hex, ascending because they sit in a set. A
      // group under 255, built from an unknown Action text, also prints as "Ignore".
      for (const auto& [action, checksums] : record.groups) {
        text += u"<Exception Action=" + Quoted(Wide(AntiExploitActionName(action))) + u">";
        for (uint32_t checksum : checksums) text += u"<Hash crc=" + Quoted(Wide(HexChecksum(checksum))) + u"/>";
        text += u"</Exception>";
      }
      text += u"</Det>";
    }
    text += u"</Detections>";
  }
  text += u"<Exclusions><Exclusion procnames=" + Quoted(JoinNames<std::u16string>(state.processNames)) + u"/>";
  for (const std::u16string& path : excludedPaths) text += u"<Exclusion path=" + Quoted(path) + u"/>";
  text += u"</Exclusions><ConsoleExclusions>";
  for (const auto& [id, names] : state.consoleExclusions) {
    text += u"<Det ID=" + Quoted(Wide(std::to_string(id))) + u" procnames=" + Quoted(JoinNames<std::u16string>(names)) +
            u"/>";
  }
  text += u"</ConsoleExclusions></AntiExploitConfig>";
  return text;
}

// Walks the map in ascending id. A Det whose effective action has no name (above 4) is left out,
// and the Exclusions block appears only when the setting has exceptions.
std::string WriteInyectorConfig(const DetectionMap& detections) {
  std::string text = "<InyectorConfig><Version>1</Version><Detections>";
  for (const auto& [id, setting] : detections) {
    if (setting.effectiveAction > kActionSend) continue;
    text += "<Det ID=" + Quoted(std::to_string(id)) +
            " Action=" + Quoted(std::string(ActionName(setting.effectiveAction))) + ">";
    if (!setting.exceptions.empty()) {
      text += "<Exclusions>";
      for (const auto& [action, names] : setting.exceptions) {
        text += "<Exclusion Action=" + Quoted(std::string(ActionName(action))) +
                " procnames=" + Quoted(JoinNames<std::string>(names)) + " ></Exclusion>";
      }
      text += "</Exclusions>";
    }
    text += "</Det>";
  }
  text += "</Detections></InyectorConfig>";
  return text;
}

}  // namespace Vexo::Controller
