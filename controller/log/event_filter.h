// The event filter: a table of filters, read once from the enciphered data
// file "KVXOLEv.dat", that tells the log writers which action applies to a
// finished line (Allow, Ban, Filter, WMIQueryGroup). A filter applies when
// every one of its items matches: the line's field at the item's position
// ends with the item's value (without regard to case) and the filter's
// client id is empty, "0" or the configured customer account id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct KvlXmlNode;

namespace Vexo::Controller {

inline constexpr uint32_t kStatusNullElement = 0x80000101;
inline constexpr uint32_t kStatusWrongFilterVersion = 0x80000107;

struct EventFilterItem {
  int32_t position = 0;
  std::u16string value;
};

struct EventFilter {
  int32_t kind = 0;
  int32_t subtype = 0;
  int32_t action = 0;  // 0 Allow, 1 Ban, 2 Filter, 3 WMIQueryGroup
  std::u16string clientId;
  std::vector<EventFilterItem> items;
  int32_t maxEvents = 0;
};

class EventFilterTable {
 public:
  // The table of an XML text (the plain text of the data file); a text that
  // is not XML gives an empty table.
  static std::unique_ptr<EventFilterTable> FromText(std::string_view xml);
  // Reads and deletes "KVXOLEv.dat" of the install folder; an empty table
  // when it is missing or cannot be read.
  static std::unique_ptr<EventFilterTable> Load();

  // Adds the filter of an "Event" element's children; 0, kStatusNullElement
  // or kStatusWrongFilterVersion (no "Version" 1 read before).
  uint32_t ParseEventFilter(KvlXmlNode* firstChild);

  // The action for a finished line; 0 when nothing applies or the account
  // id is empty. `maxEvents` (when given) receives the applying filter's.
  int32_t MatchEventFilter(std::string_view line, std::u16string_view accountId, int32_t* maxEvents = nullptr) const;

  int32_t Version() const { return m_version; }
  size_t FilterCount() const;

 private:
  int32_t m_version = 0;
  std::map<std::pair<int32_t, int32_t>, std::vector<EventFilter>> m_filters;
};

}  // namespace Vexo::Controller
