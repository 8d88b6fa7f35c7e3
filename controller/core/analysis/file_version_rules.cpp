/*
 * Decides whether an operation's facts satisfy the loaded file-version rules, and builds the rule
 * tag that goes with a detection code. ReadFileVersionStrings fills the four optional version
 * strings of a FileVersionRecord from the file's resource, reading them under an optional thread
 * token. TestVersionRuleCondition checks one condition against the record, either as a text field
 * or as the numeric operation type. MatchFileVersionRules returns the value of the first rule
 * whose conditions all pass.
 */
#include "controller/core/analysis/file_version_rules.h"

#include <cstdio>
#include <vector>

#include "controller/core/analysis/version_rules.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/wildcard_match.h"
#include "platform/os/file_version.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// Half-open range of detection codes that get a versioned tag: the first is included,
// kEndOfTaggedCodes is not.
constexpr uint32_t kFirstTaggedCode = 23128153;
constexpr uint32_t kEndOfTaggedCodes = 23128263;
// The room the name of a string value has: longer names are not looked up.
constexpr size_t kValueNameRoom = 50;

enum TextOperator : uint32_t {
  kTextEquals = 1,
  kTextEndsWith = 2,
  kTextStartsWith = 3,
  kTextContains = 4,
  kTextNotEndsWith = 5,
  kTextWildcard = 7,
};

enum NumberOperator : uint32_t { kNumberEquals = 1, kNumberNotEquals = 5, kNumberAtLeast = 6 };

// Pairs a version-resource string name with the record member it fills, so one loop can read all
// four strings.
struct VersionStringRow {
  const char* name;
  std::optional<std::u16string> FileVersionRecord::*member;
};

// The strings read, in the order they are read.
constexpr VersionStringRow kVersionStrings[] = {
    {"CompanyName", &FileVersionRecord::companyName},
    {"ProductName", &FileVersionRecord::productName},
    {"InternalName", &FileVersionRecord::internalName},
    {"OriginalFilename", &FileVersionRecord::originalFilename},
};

// The text subject of a field; null for a missing one or a number field.
const std::u16string* TextSubject(uint32_t field, const FileVersionRecord& record) {
  // A missing optional field gives null, so a condition on it fails before any comparison is made.
  const auto present = [](const std::optional<std::u16string>& text) { return text ? &*text : nullptr; };
  switch (field) {
    case kVersionFieldCanonicalPath:
      return &record.canonicalPath;
    case kVersionFieldImagePath:
      return &record.imagePath;
    case kVersionFieldHistoryPath:
      return present(record.historyPath);
    case kVersionFieldCompanyName:
      return present(record.companyName);
    case kVersionFieldProductName:
      return present(record.productName);
    case kVersionFieldInternalName:
      return present(record.internalName);
    case kVersionFieldOriginalFilename:
      return present(record.originalFilename);
    case kVersionFieldCommandLine:
      return &record.commandLine;
    default:
      return nullptr;
  }
}

// Ends-with, not-ends-with, contains and wildcard test the whole subject; only equals and
// starts-with skip the first `start` units.
bool TextMatches(uint32_t op, std::u16string_view subject, size_t start, const std::u16string& text) {
  // A start past the end compares an empty view instead of throwing from substr.
  const std::u16string_view fromStart = start <= subject.size() ? subject.substr(start) : std::u16string_view();
  switch (op) {
    case kTextEquals:
      return ProcessLocale::CompareNoCase(fromStart, text) == 0;
    case kTextEndsWith:
      return EndsWithNoCase(subject, text.c_str());
    case kTextStartsWith:
      return StartsWithNoCase(fromStart, text);
    case kTextContains:
      return ProcessLocale::ToUpper(subject).find(ProcessLocale::ToUpper(text)) != std::u16string::npos;
    case kTextNotEndsWith:
      return !EndsWithNoCase(subject, text.c_str());
    case kTextWildcard: {
      const std::u16string whole(subject);
      return WildcardMatchW(whole.c_str(), text.c_str(), true) != nullptr;
    }
    default:
      return false;
  }
}

}  // namespace

void ReadFileVersionStrings(Os::HANDLE token, std::u16string_view path, FileVersionRecord& record) {
  const bool impersonating = token != nullptr && Os::SetThreadToken(nullptr, token);
  const std::u16string file(path);
  Os::DWORD handle = 0;
  const Os::DWORD size = Os::GetFileVersionInfoSizeW(file.c_str(), &handle);
  if (size != 0) {
    std::vector<uint8_t> block(size);
    Os::LPVOID translation = nullptr;
    Os::UINT length = 0;
    if (Os::GetFileVersionInfoW(file.c_str(), handle, size, block.data()) &&
        Os::VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translation, &length) && length >= 4 &&
        translation != nullptr) {
      const auto* pair = static_cast<const uint8_t*>(translation);
      // The first translation entry is two little-endian 16-bit words, language first. For
      // example, bytes 09 04 b0 04 give language 0x0409 and code page 0x04b0, which the snprintf
      // below formats as "040904b0".
      const unsigned language = pair[0] | (pair[1] << 8);
      const unsigned codePage = pair[2] | (pair[3] << 8);
      for (const VersionStringRow& row : kVersionStrings) {
        char name[kValueNameRoom];
        const int written =
            std::snprintf(name, sizeof(name), "\\StringFileInfo\\%04x%04x\\%s", language, codePage, row.name);
        // Skips a name that fails to format or would be cut short. The longest name,
        // "\StringFileInfo\" plus eight digits, a backslash and "OriginalFilename", is 41
        // characters and fits in 50.
        if (written <= 0 || static_cast<size_t>(written) >= sizeof(name)) continue;
        // Widens each ASCII byte to one UTF-16 unit.
        const std::u16string subBlock(name, name + written);
        Os::LPVOID value = nullptr;
        Os::UINT units = 0;
        if (!Os::VerQueryValueW(block.data(), subBlock.c_str(), &value, &units) || value == nullptr) continue;
        // The value is copied up to its first NUL; `units` is not used.
        record.*row.member = std::u16string(static_cast<const char16_t*>(value));
      }
    }
  }
  if (impersonating) Os::RevertToSelf();
}

// Any one of the condition's texts matching is enough, and an empty text list fails. Number
// conditions need a kind from 2 to 5 on the operation-type field.
bool TestVersionRuleCondition(const VersionRuleCondition& condition, const FileVersionRecord& record) {
  if (condition.valueKind == kVersionRuleTextKind) {
    const std::u16string* subject = TextSubject(condition.selector, record);
    if (subject == nullptr) return false;
    for (const std::u16string& text : condition.texts) {
      // A canonical-path text naming its folder token ("SYSTEM|\cmd.exe")
      // is compared past the subject's drive digit and bar.
      const size_t start =
          condition.selector == kVersionFieldCanonicalPath && text.find(u'|') != std::u16string::npos ? 2 : 0;
      if (TextMatches(condition.comparison, *subject, start, text)) return true;
    }
    return false;
  }
  // Anything that is not text is a number condition, and it is accepted only for kinds 2 to 5 on
  // field 11; any other combination fails.
  if (condition.valueKind < 2 || condition.valueKind > 5 || condition.selector != kVersionFieldOperationType) {
    return false;
  }
  // The value has the width of its kind: 2 one byte, 3 two bytes, else four.
  const uint32_t value = condition.valueKind == 2   ? condition.value & 0xFFu
                         : condition.valueKind == 3 ? condition.value & 0xFFFFu
                                                    : condition.value;
  const uint32_t subject = record.operationType;
  switch (condition.comparison) {
    case kNumberEquals:
      return subject == value;
    case kNumberNotEquals:
      return subject != value;
    case kNumberAtLeast:
      return subject >= value;
    default:
      return false;
  }
}

uint32_t MatchFileVersionRules(const VersionRuleList& rules, const FileVersionRecord& record) {
  for (const VersionRule& rule : rules.Rules()) {
    // A value of 0 is also the "no match" result, so such a rule could never be told apart from no
    // match and is skipped.
    if (rule.conditions.empty() || rule.value == 0) continue;
    bool holds = true;
    for (const VersionRuleCondition& condition : rule.conditions) {
      if (!TestVersionRuleCondition(condition, record)) {
        holds = false;
        break;
      }
    }
    // Rules are tried in list order, so an earlier rule wins over a later one.
    if (holds) return rule.value;
  }
  return 0;
}

std::u16string GetVersionRuleTag(const VersionRuleList& rules, uint32_t detectionCode) {
  // A zero header word gives "G1" for any detection code, even one outside the range.
  if (rules.HeaderWord() == 0) return u"G1";
  if (detectionCode < kFirstTaggedCode || detectionCode >= kEndOfTaggedCodes) return {};
  const std::string version = std::to_string(rules.FormatVersion());
  // For example, format version 3 and code 23128200 give "G3".
  return u"G" + std::u16string(version.begin(), version.end());
}

// Empty when no rule list was loaded.
std::u16string GetFileVersionFieldsText(const VersionRuleList* rules, uint32_t detectionCode) {
  return rules != nullptr ? GetVersionRuleTag(*rules, detectionCode) : std::u16string();
}

}  // namespace Vexo::Controller
