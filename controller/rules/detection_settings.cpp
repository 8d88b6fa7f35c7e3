/*
 * Reads the detection-settings XML into a map of per-id settings and two sets of (notification
 * code, detection id) pairs. It also translates action keywords, action names and detection ids
 * into their codes. ParseDetectionSettings walks the root's children: each Detections element goes
 * to ReadDetections, which hands every Exceptions child of a Det to ReadExceptions. Each
 * Notifications or NotificationsDecoration element goes to ReadNotificationIds, which turns ids
 * into codes through NotificationCodeOfDetection. The containers are only added to, so entries
 * already in them stay.
 */
#include "controller/rules/detection_settings.h"

#include <cstdlib>
#include <cstring>

#include "controller/rules/xml_reading.h"
#include "controller/util/text/process_locale.h"

namespace Vexo::Controller {

namespace {

// One spelling of an action; ActionFromKeyword returns the action of the first row whose text
// equals its input exactly.
struct ActionKeyword {
  const char* text;
  uint8_t action;
};

// Each action is listed under its name and its digit, so "Block" and "1" both give 1; with
// withSend false the two Send rows are skipped.
constexpr ActionKeyword kActionKeywords[] = {
    {"Ignore", kActionIgnore}, {"0", kActionIgnore}, {"Block", kActionBlock}, {"1", kActionBlock},
    {"Notify", kActionNotify}, {"2", kActionNotify}, {"Dump", kActionDump},   {"3", kActionDump},
    {"Send", kActionSend},     {"4", kActionSend},
};

// Indexed by action code, so it has to stay in the order of the action constants 0 to 4.
constexpr const char* kActionNames[] = {"Ignore", "Block", "Notify", "Dump", "Send"};

// Notification code -> detection id, searched in order.
struct NotificationRow {
  uint32_t code;
  uint32_t detectionId;
};

// Searched front to back; a detection id absent here falls through to the rule range below.
constexpr NotificationRow kNotificationRows[] = {
    {0x11010001, 0x0190E884}, {0x11010002, 0x019F28F2}, {0x11010003, 0x018F4C82}, {0x11010004, 0x018F4C83},
    {0x11010005, 0x0190E87C}, {0x11010006, 0x01A255E1}, {0x11010007, 0x01D70199}, {0x11010008, 0x01D706F7},
    {0x11010009, 0x01EE7A09}, {0x1101000A, 0x01F065A6}, {0x1101000B, 0x3B9AC9F7}, {0x1101000C, 0x0124D337},
    {0x1101000D, 0x0124D338}, {0x1101000E, 0x0124D339}, {0x1101000F, 0x012A5C15}, {0x11010010, 0x012A5C16},
    {0x11010011, 0x012A5C17}, {0x11010012, 0x0137F1B4}, {0x11010013, 0x018F4CB7}, {0x11010014, 0x012A6061},
    {0x11010015, 0x012A64AD}, {0x11010016, 0x012A64AE}, {0x11010017, 0x012A5C77}, {0x11010018, 0x01427001},
    {0x11010019, 0x018F4C85}, {0x1101001A, 0x018FB4C9}, {0x1101001B, 0x00E01B3E}, {0x1101001C, 0x01DB3E0F},
    {0x1101001D, 0x01DD75B3}, {0x1101001E, 0x01E9C45E}, {0x1101001F, 0x02184E9E}, {0x11010020, 0x02196A75},
    {0x11010021, 0x0294234B}, {0x11010022, 0x02960478}, {0x11010023, 0x02961B46}, {0x11020001, 0x012A6D45},
    {0x11020002, 0x01945181}, {0x11020003, 0x0190E87E}, {0x11020004, 0x0190E87F},
};
// The rows by rule: detection id k (1..66) -> 0x11030000 + k.
constexpr uint32_t kRuleRowBase = 0x11030000;
// Rule ids 1..66 map to the base plus the id, e.g. 5 gives 0x11030005; 0 and 67 get no code from
// the range.
constexpr uint32_t kRuleRowCount = 66;

// Index of an exact text in a list of texts; -1 when absent.
template <size_t N>
int32_t IndexOf(const char* text, const char* const (&texts)[N]) {
  // Null and absent texts both give -1, the same value the settings use for "not set".
  if (text == nullptr) return -1;
  for (size_t i = 0; i < N; ++i) {
    // Case-sensitive and whole-text: "01" does not find "1".
    if (std::strcmp(text, texts[i]) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// A RuleId attribute maps to its position, e.g. "3" gives 2.
constexpr const char* kRuleNames[] = {"1", "2", "3", "4", "5", "6", "7"};
// A Behaviors attribute maps to its position, which ReadDetections shifts by 2, e.g. "1000"
// becomes 2.
constexpr const char* kBehaviourNames[] = {"1000", "1001", "1002", "1003", "1004", "1005", "1006", "1007"};

// Adds one process-name set per action from the Exception children, with Send allowed as an
// action. An Exception with an unknown action, or with an action already present, is skipped. The
// first one of an action therefore wins over later ones and over any set already in the setting.
void ReadExceptions(KvlXmlNode* exceptions, DetectionSetting* setting) {
  for (KvlXmlNode* node = XML_NodeFirstChild(exceptions); node != nullptr; node = XML_NodeNext(node)) {
    if (!IsElementNamed(node, "Exception")) continue;
    const uint8_t action = ActionFromKeyword(XmlAttribute(node, "Action").c_str(), true);
    if (action == kActionNotSet) continue;
    if (setting->exceptions.count(action) != 0) continue;  // the first Exception of an action wins
    std::set<std::string> names;
    // Names are upper-cased before splitting and stored in a set, so "a.exe|A.EXE" yields one
    // name.
    const std::string list = ProcessLocale::ToUpperBytes(XmlAttribute(node, "procnames"));
    size_t start = 0;
    // Running while start <= size also takes the piece after the last bar, and empty pieces are
    // dropped: "a||b|" gives A and B. An empty list still adds an empty set under the action.
    while (start <= list.size()) {
      const size_t end = std::min(list.find('|', start), list.size());
      if (end > start) names.insert(list.substr(start, end - start));
      start = end + 1;
    }
    setting->exceptions.emplace(action, std::move(names));
  }
}

// Reads each Det child with a numeric ID into the map under that id. A Det without an Action keeps
// fileAction 255. An Action of Ignore drops the Det entirely, so it neither enters the map nor
// replaces an entry already there. Unknown RuleId or Behaviors texts leave -1.
void ReadDetections(KvlXmlNode* detections, DetectionMap* out) {
  for (KvlXmlNode* node = XML_NodeFirstChild(detections); node != nullptr; node = XML_NodeNext(node)) {
    if (!IsElementNamed(node, "Det")) continue;
    uint32_t id = 0;
    if (!XmlHasAttribute(node, "ID") || !ParseDecimalId(XmlAttribute(node, "ID").c_str(), &id)) continue;
    DetectionSetting setting;
    setting.fileAction =
        XmlHasAttribute(node, "Action") ? ActionFromKeyword(XmlAttribute(node, "Action").c_str(), true) : kActionNotSet;
    if (setting.fileAction == kActionIgnore) continue;
    setting.ruleIndex = IndexOf(XmlAttribute(node, "RuleId").c_str(), kRuleNames);
    const int32_t behaviour = IndexOf(XmlAttribute(node, "Behaviors").c_str(), kBehaviourNames);
    // Shifts the behaviour position by 2, e.g. "1003" at position 3 becomes 5; -1 stays -1.
    setting.behaviourIndex = behaviour < 0 ? -1 : behaviour + 2;
    setting.minVersion = XmlAttribute(node, "MinVer");
    // Only whether With is non-empty is kept, not its text.
    setting.requiresDataControl = !XmlAttribute(node, "With").empty();
    for (KvlXmlNode* child = XML_NodeFirstChild(node); child != nullptr; child = XML_NodeNext(child)) {
      if (IsElementNamed(child, "Exceptions")) ReadExceptions(child, &setting);
    }
    (*out)[id] = std::move(setting);  // a later Det of the same id replaces the earlier one
  }
}

// Adds (code, id) for each Det with a numeric ID. An id without a code is still added, paired with
// 0. A repeated id adds nothing more because the pair is already in the set.
void ReadNotificationIds(KvlXmlNode* section, NotificationIdSet* out) {
  for (KvlXmlNode* node = XML_NodeFirstChild(section); node != nullptr; node = XML_NodeNext(node)) {
    if (!IsElementNamed(node, "Det")) continue;
    uint32_t id = 0;
    if (!ParseDecimalId(XmlAttribute(node, "ID").c_str(), &id)) continue;
    out->emplace(NotificationCodeOfDetection(id), id);
  }
}

}  // namespace

// Null and unknown texts give kActionNotSet (255); matching is exact, so "block" is not Block.
uint8_t ActionFromKeyword(const char* text, bool withSend) {
  if (text == nullptr) return kActionNotSet;
  for (const ActionKeyword& row : kActionKeywords) {
    if (!withSend && row.action == kActionSend) continue;
    if (std::strcmp(text, row.text) == 0) return row.action;
  }
  return kActionNotSet;
}

const char* ActionName(uint8_t action) {
  // Any code without a name, such as 255, prints as "Ignore".
  return action < std::size(kActionNames) ? kActionNames[action] : kActionNames[0];
}

uint32_t NotificationCodeOfDetection(uint32_t detectionId) {
  for (const NotificationRow& row : kNotificationRows) {
    if (row.detectionId == detectionId) return row.code;
  }
  // The table is tried first; only an id it lacks is checked against the rule range.
  if (detectionId >= 1 && detectionId <= kRuleRowCount) return kRuleRowBase + detectionId;
  return 0;
}

// Reads with strtoul, which skips leading white space and stops at the first non-digit, so "42abc"
// gives 42. Fails only when no digits are read, and then leaves out unchanged.
bool ParseDecimalId(const char* text, uint32_t* out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Returns false only when the document has no root, and then touches none of the containers. Other
// children of the root are ignored. Several Detections elements are all read, and a later Det of
// an id overwrites an earlier one.
bool ParseDetectionSettings(std::string_view text, DetectionMap* detections, NotificationIdSet* notificationIds,
                            NotificationIdSet* decorationIds) {
  XmlDocument document(text);
  KvlXmlNode* root = document.Root();
  if (root == nullptr) return false;
  for (KvlXmlNode* node = XML_NodeFirstChild(root); node != nullptr; node = XML_NodeNext(node)) {
    if (IsElementNamed(node, "Detections")) {
      ReadDetections(node, detections);
    } else if (IsElementNamed(node, "Notifications")) {
      ReadNotificationIds(node, notificationIds);
    } else if (IsElementNamed(node, "NotificationsDecoration")) {
      ReadNotificationIds(node, decorationIds);
    }
  }
  return true;
}

std::string ExcludedAccountId() {
  // An unset variable gives an empty text, which ApplyMonitoringRules never matches because it
  // requires a non-empty account.
  const char* value = std::getenv("VEXO_EXCLUDED_ACCOUNT_ID");
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace Vexo::Controller
