// The file-version rules' evaluation: the version-resource strings of the
// object file, one rule condition tested against the facts of an operation,
// the walk over the rule groups, and the tag of a detection code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

class VersionRuleList;
struct VersionRuleCondition;

// Subjects of the conditions.
enum VersionRuleField : uint32_t {
  kVersionFieldCanonicalPath = 1,
  kVersionFieldImagePath = 3,
  kVersionFieldHistoryPath = 4,
  kVersionFieldCompanyName = 5,
  kVersionFieldProductName = 6,
  kVersionFieldInternalName = 7,
  kVersionFieldOriginalFilename = 8,
  kVersionFieldCommandLine = 10,
  kVersionFieldOperationType = 11,
};

// What one evaluation knows of the operation. A missing version string or
// history path never matches.
struct FileVersionRecord {
  std::optional<std::u16string> companyName;
  std::optional<std::u16string> productName;
  std::optional<std::u16string> internalName;
  std::optional<std::u16string> originalFilename;
  std::optional<std::u16string> historyPath;
  std::u16string canonicalPath;  // drive-type digit and "|" first
  std::u16string imagePath;      // the event's canonical image path
  std::u16string commandLine;
  uint32_t operationType = 0;
};

// Fills the four version strings of the file at `path` from the string
// table of its first translation, read under `token` (may be null); a
// string the file lacks stays empty (nullopt).
void ReadFileVersionStrings(Os::HANDLE token, std::u16string_view path, FileVersionRecord& record);

// Whether the record's subject of the condition's field satisfies it.
bool TestVersionRuleCondition(const VersionRuleCondition& condition, const FileVersionRecord& record);

// The value of the first rule group whose conditions all hold and whose
// value is not 0; a group without conditions never holds. 0 when none.
uint32_t MatchFileVersionRules(const VersionRuleList& rules, const FileVersionRecord& record);

// "G1" when the rule data's first header word is 0; otherwise "G" and the
// format version for detection codes 23128153 to 23128262; else empty.
std::u16string GetVersionRuleTag(const VersionRuleList& rules, uint32_t detectionCode);
// The tag when the rule set exists (`rules` not null), else empty.
std::u16string GetFileVersionFieldsText(const VersionRuleList* rules, uint32_t detectionCode);

}  // namespace Vexo::Controller
