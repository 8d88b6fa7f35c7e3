// The detection-settings document ("KVXOLDet.dat" / "KVXOLDetINJ.dat"): one
// record per detection id with the action the file gives it, its rule and
// behaviour, its version limit and its process exceptions, plus the two sets
// of (notification code, detection id) pairs the controller routes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace Vexo::Controller {

// Action codes shared by every settings document.
inline constexpr uint8_t kActionIgnore = 0;
inline constexpr uint8_t kActionBlock = 1;
inline constexpr uint8_t kActionNotify = 2;
inline constexpr uint8_t kActionDump = 3;
inline constexpr uint8_t kActionSend = 4;
inline constexpr uint8_t kActionNotSet = 255;

struct DetectionSetting {
  uint8_t fileAction = kActionNotSet;  // never Ignore: Ignore entries are not stored
  uint8_t effectiveAction = 0;         // the action in force, written by the behaviour object
  std::string minVersion;              // empty: no version limit
  int32_t ruleIndex = -1;              // 0..6 for rules "1".."7"
  int32_t behaviourIndex = -1;         // 2..9 for behaviours "1000".."1007"
  bool requiresDataControl = false;
  std::map<uint8_t, std::set<std::string>> exceptions;  // action -> upper-cased process names
};

using DetectionMap = std::map<uint32_t, DetectionSetting>;
// Pairs (notification code, detection id), ordered by code, then id.
using NotificationIdSet = std::set<std::pair<uint32_t, uint32_t>>;

// The action of a keyword: "Ignore"/"0" .. "Dump"/"3", and "Send"/"4" when
// `withSend`; anything else (or null) is 255. Exact, case-sensitive.
uint8_t ActionFromKeyword(const char* text, bool withSend);

// The action's name ("Ignore", "Block", "Notify", "Dump", "Send"); "Ignore"
// for a value without a name.
const char* ActionName(uint8_t action);

// The notification code of a detection id by the fixed table; 0 without a row.
uint32_t NotificationCodeOfDetection(uint32_t detectionId);

// Base-10 reading of an ID text: false when it starts with no digit.
bool ParseDecimalId(const char* text, uint32_t* out);

// The customer account for which detection 0x012A5C16 is off: a value of
// the deployment, given by the setting VEXO_EXCLUDED_ACCOUNT_ID (empty when
// unset, which excludes no account).
std::string ExcludedAccountId();

// Fills the three containers from the document; a document that does not
// parse leaves them empty. Answers whether it parsed.
bool ParseDetectionSettings(std::string_view text, DetectionMap* detections, NotificationIdSet* notificationIds,
                            NotificationIdSet* decorationIds);

}  // namespace Vexo::Controller
