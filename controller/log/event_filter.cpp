/*
 * Parses the filter XML into a map keyed by line kind and subtype, and answers which action
 * applies to a finished log line. Load reads the enciphered file and hands its text to FromText,
 * which walks the root's children. A "Version" element sets the version that ParseEventFilter
 * demands, so it must come before the "Event" elements. MatchEventFilter splits the line at ';'
 * and takes the kind from its first field. For kinds 1, 300 and 45 it also takes the subtype from
 * the second field, then tries that key's filters in the order they were added.
 */
#include "controller/log/event_filter.h"

#include <cstdlib>

#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/maker/kvlxml/kvlxml.h"

namespace Vexo::Controller {

namespace {

constexpr char kFilterFileName[] = "KVXOLEv.dat";

// Only these kinds carry a subtype in their second field; all others are keyed with subtype 0.
bool HasSubtype(int32_t kind) { return kind == 1 || kind == 300 || kind == 45; }

// The content of an element's first child, owned here.
std::string ElementText(KvlXmlNode* element) {
  KvlXmlNode* child = XML_NodeFirstChild(element);
  if (child == nullptr) return {};
  char* content = XML_NodeGetContent(child);
  if (content == nullptr) return {};
  // The content is copied before XML_Free releases the library's buffer.
  std::string text(content);
  XML_Free(content);
  return text;
}

int32_t IntegerOf(std::string_view text) {
  // The copy gives strtol a terminated string; text that is not a number gives 0.
  const std::string copy(text);
  return static_cast<int32_t>(std::strtol(copy.c_str(), nullptr, 10));
}

bool NameIs(KvlXmlNode* node, const char* name) {
  const char* nodeName = XML_NodeName(node);
  return nodeName != nullptr && std::string_view(nodeName) == name;
}

int32_t ActionOf(std::string_view text) {
  if (text == "Allow") return 0;
  if (text == "Ban") return 1;
  if (text == "Filter") return 2;
  if (text == "WMIQueryGroup") return 3;
  // An unknown action name is treated as Allow.
  return 0;
}

}  // namespace

std::unique_ptr<EventFilterTable> EventFilterTable::FromText(std::string_view xml) {
  auto table = std::make_unique<EventFilterTable>();
  KvlXmlDoc* document = XML_ParseMemory(xml.data(), static_cast<int>(xml.size()));
  // Unparsable text still yields an empty table rather than null.
  if (document == nullptr) return table;
  if (KvlXmlNode* root = XML_DocGetRootElement(document); root != nullptr) {
    for (KvlXmlNode* node = XML_NodeFirstChild(root); node != nullptr; node = XML_NodeNext(node)) {
      if (NameIs(node, "Version")) {
        table->m_version = IntegerOf(ElementText(node));
      } else if (NameIs(node, "Event")) {
        // The status is ignored, so a wrong version only skips that element.
        table->ParseEventFilter(XML_NodeFirstChild(node));
      }
    }
  }
  XML_FreeDoc(document);
  return table;
}

std::unique_ptr<EventFilterTable> EventFilterTable::Load() {
  uint32_t length = 0;
  char* text = ReadEncipheredDataFile(kFilterFileName, 0, &length);
  if (text == nullptr) return std::make_unique<EventFilterTable>();
  std::unique_ptr<EventFilterTable> table = FromText(std::string_view(text, length));
  Pfree(text);
  return table;
}

uint32_t EventFilterTable::ParseEventFilter(KvlXmlNode* firstChild) {
  if (m_version != 1) return kStatusWrongFilterVersion;
  if (firstChild == nullptr) return kStatusNullElement;
  EventFilter filter;
  for (KvlXmlNode* node = firstChild; node != nullptr; node = XML_NodeNext(node)) {
    if (NameIs(node, "Type")) {
      const std::string text = ElementText(node);
      // An empty Type keeps kind 0.
      if (!text.empty()) filter.kind = IntegerOf(text);
    } else if (NameIs(node, "Subtype")) {
      // The Subtype is read only when a Type with a subtype came earlier in the same element.
      // Otherwise the filter keeps subtype 0.
      if (HasSubtype(filter.kind)) filter.subtype = IntegerOf(ElementText(node));
    } else if (NameIs(node, "List")) {
      for (KvlXmlNode* entry = XML_NodeFirstChild(node); entry != nullptr; entry = XML_NodeNext(entry)) {
        if (XML_NodeName(entry) == nullptr) continue;
        EventFilterItem item;
        bool element = false;
        for (KvlXmlNode* part = XML_NodeFirstChild(entry); part != nullptr; part = XML_NodeNext(part)) {
          if (NameIs(part, "Pos")) {
            item.position = IntegerOf(ElementText(part));
            element = true;
          } else if (NameIs(part, "Value")) {
            item.value = Utf8ToUtf16(ElementText(part));
            element = true;
          }
        }
        // An entry with neither Pos nor Value adds no item.
        if (element) filter.items.push_back(std::move(item));
      }
    } else if (NameIs(node, "Action")) {
      filter.action = ActionOf(ElementText(node));
    } else if (NameIs(node, "ClientId")) {
      filter.clientId = Utf8ToUtf16(ElementText(node));
    } else if (NameIs(node, "MaxEvents")) {
      filter.maxEvents = IntegerOf(ElementText(node));
    }
  }
  // Filters with the same kind and subtype are appended in document order. A filter with no items
  // is stored but never matches.
  m_filters[{filter.kind, filter.subtype}].push_back(std::move(filter));
  return 0;
}

size_t EventFilterTable::FilterCount() const {
  size_t count = 0;
  for (const auto& [key, list] : m_filters) count += list.size();
  return count;
}

int32_t EventFilterTable::MatchEventFilter(std::string_view line, std::u16string_view accountId,
                                           int32_t* maxEvents) const {
  if (accountId.empty() || m_filters.empty()) return 0;
  std::vector<std::string_view> fields;
  // Splits at every ';' and keeps empty fields: "300;201;;x" gives "300", "201", "" and "x", and a
  // trailing ';' gives an empty last field.
  for (size_t start = 0;;) {
    const size_t end = line.find(';', start);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  const int32_t kind = IntegerOf(fields[0]);
  // For "300;201;..." the key is (300, 201); a line of one field gets subtype 0.
  const int32_t subtype = HasSubtype(kind) && fields.size() > 1 ? IntegerOf(fields[1]) : 0;
  const auto found = m_filters.find({kind, subtype});
  if (found == m_filters.end()) return 0;
  for (const EventFilter& filter : found->second) {
    if (filter.items.empty()) continue;
    const bool clientPasses = filter.clientId.empty() || filter.clientId == u"0" || filter.clientId == accountId;
    bool applies = clientPasses;
    for (const EventFilterItem& item : filter.items) {
      if (!applies) break;
      // A position outside the line's fields makes the whole filter fail.
      if (item.position < 0 || static_cast<size_t>(item.position) >= fields.size()) {
        applies = false;
        break;
      }
      // The field widened byte by byte.
      const std::string_view field = fields[static_cast<size_t>(item.position)];
      // Each byte becomes one UTF-16 unit, so a multi-byte UTF-8 character turns into several
      // units here.
      std::u16string wide(field.size(), u'\0');
      for (size_t index = 0; index < field.size(); ++index) {
        wide[index] = static_cast<char16_t>(static_cast<unsigned char>(field[index]));
      }
      // Both sides are upper-cased, then the field must end with the value. Field
      // "C:\APP\Tool.exe" and value "tool.EXE" match, and an empty value matches any field.
      applies = ProcessLocale::ToUpper(wide).ends_with(ProcessLocale::ToUpper(item.value));
    }
    // The first applying filter wins: its maxEvents is reported and its action returned.
    if (applies) {
      if (maxEvents != nullptr) *maxEvents = filter.maxEvents;
      return filter.action;
    }
  }
  return 0;
}

}  // namespace Vexo::Controller
