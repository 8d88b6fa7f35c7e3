/*
 * Reads, holds and applies the customer exclusion rules. ParseCustomerExclusionRules turns the
 * JSON text into a table through ReadRule and ReadTexts, and it refuses the whole text at the
 * first bad rule. The table is shared as a pointer to a const vector under one lock:
 * CustomerExclusionRules reads the environment's file at its first use after start or after a
 * reset, and SetCustomerExclusionRules swaps in a given table. IsCustomerProcessExcluded gathers
 * an operation's customer id, transport and kinds and hands them to MatchCustomerExclusion, where
 * the first applying rule decides through RuleApplies and PathPasses.
 */
#include "controller/operations/customer_exclusions.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/config/customer_id.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "framework/vexo_result.h"
#include "platform/os/host_file_read.h"

namespace Vexo::Controller {
namespace {

// These are the upper bounds passed to ReadTexts as `most`; a third suffix or folder refuses the
// rule, and with it the whole file.
constexpr size_t kMostSuffixes = 2;
constexpr size_t kMostFolders = 2;
// A rule file is small; a larger one is refused rather than read.
constexpr uint64_t kMostRuleFileBytes = 1 << 20;

// Guards g_rules only; callers copy the pointer under it and then read the const table without the
// lock, and their copy keeps that table alive.
std::mutex g_rulesLock;
std::shared_ptr<const CustomerExclusionTable> g_rules;  // null: not read yet

// Stores the text only when the caller asked for one and always answers false, so callers can
// write `return Fail(...)` or chain it after `||`.
bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// A list of one to `most` non-empty texts (`most` 0: no limit); `least` 0
// lets the member be absent.
bool ReadTexts(const nlohmann::json& rule, const char* member, size_t least, size_t most,
               std::vector<std::u16string>* out, std::string* error) {
  // Entries are appended to `out`, not replacing it. For example, path_suffixes (least 1, most 2)
  // refuses [] and any list of three, while folders (least 0) may be absent or [].
  const auto at = rule.find(member);
  if (at == rule.end()) return least == 0 || Fail(error, std::string(member) + ": missing");
  if (!at->is_array()) return Fail(error, std::string(member) + ": not a list");
  if (at->size() < least || (most != 0 && at->size() > most)) {
    return Fail(error, std::string(member) + ": " + std::to_string(at->size()) + " entries");
  }
  for (const nlohmann::json& item : *at) {
    // Each entry is converted from UTF-8 to UTF-16 so that it compares with the customer id and
    // the process path as they are given.
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      return Fail(error, std::string(member) + ": an entry that is not a non-empty text");
    }
    out->push_back(Utf8ToUtf16(item.get_ref<const std::string&>()));
  }
  return true;
}

bool ReadRule(const nlohmann::json& json, CustomerExclusionRule* rule, std::string* error) {
  if (!json.is_object()) return Fail(error, "not an object");
  // Any member outside the five known names refuses the rule, so a misspelt member such as
  // "folder" fails the file instead of being ignored.
  for (const auto& [name, value] : json.items()) {
    if (name != "customers" && name != "operation_kind" && name != "line_kind" && name != "path_suffixes" &&
        name != "folders") {
      return Fail(error, "unknown member " + name);
    }
  }
  if (!ReadTexts(json, "customers", 1, 0, &rule->customers, error) ||
      !ReadTexts(json, "path_suffixes", 1, kMostSuffixes, &rule->pathSuffixes, error) ||
      !ReadTexts(json, "folders", 0, kMostFolders, &rule->folders, error)) {
    return false;
  }
  const bool byOperation = json.contains("operation_kind");
  const bool byLine = json.contains("line_kind");
  if (byOperation && byLine) return Fail(error, "both operation_kind and line_kind");
  if (byOperation || byLine) {
    const nlohmann::json& kind = json.at(byOperation ? "operation_kind" : "line_kind");
    // Only a non-negative integer that fits in 32 bits is taken: -1, 2.5, "25" and 4294967296 are
    // all refused.
    if (!kind.is_number_unsigned() || kind.get<uint64_t>() > UINT32_MAX) {
      return Fail(error, std::string(byOperation ? "operation_kind" : "line_kind") + ": not a 32-bit number");
    }
    // Without either member the condition stays None, and the rule applies to every operation of
    // its customers.
    rule->condition = byOperation ? CustomerRuleCondition::OperationKind : CustomerRuleCondition::LineKind;
    rule->conditionValue = kind.get<uint32_t>();
  }
  return true;
}

bool RuleApplies(const CustomerExclusionRule& rule, std::u16string_view customerId, uint32_t operationKind,
                 uint32_t lineKind) {
  bool named = false;
  // The id must equal a listed id as a whole text, so "123" does not select a rule that names
  // "1234".
  for (const std::u16string& customer : rule.customers) named = named || customer == customerId;
  if (!named) return false;
  switch (rule.condition) {
    case CustomerRuleCondition::None:
      return true;
    case CustomerRuleCondition::OperationKind:
      return operationKind == rule.conditionValue;
    case CustomerRuleCondition::LineKind:
      return lineKind == rule.conditionValue;
  }
  // This is reached only for a condition value outside the three enumerators.
  return false;
}

bool PathPasses(const CustomerExclusionRule& rule, std::u16string_view path) {
  bool suffix = false;
  // A path passes only with one of the suffixes; when the rule has folders, the path must also
  // match one of them.
  for (const std::u16string& text : rule.pathSuffixes) suffix = suffix || EndsWithNoCase(path, text.c_str());
  if (!suffix || rule.folders.empty()) return suffix;
  // MatchesAnyNoCase takes NUL-terminated texts, which a string_view need not be, hence the copy.
  const std::u16string zeroTerminated(path);
  for (const std::u16string& folder : rule.folders) {
    const char16_t* item = folder.c_str();
    if (MatchesAnyNoCase(zeroTerminated.c_str(), &item, 1, true)) return true;
  }
  return false;
}

// The table of the file the environment names; empty without one or when it
// cannot be used. Only a regular file is read, and never more than the limit
// and a byte: the log writers wait on the rules lock meanwhile, so a pipe
// without a writer or a device that never ends must not hold them.
CustomerExclusionTable ReadRuleFile() {
  const char* path = std::getenv(kCustomerExclusionsVariable);
  // An unset or empty variable means an empty table, with no trace.
  if (path == nullptr || *path == '\0') return {};
  const Os::HostFile file = Os::ReadHostFile(path, kMostRuleFileBytes);
  std::string error;
  switch (file.result) {
    case Os::HostFileRead::kRead:
      break;
    case Os::HostFileRead::kNotRegular:
      error = "not a regular file";
      break;
    case Os::HostFileRead::kTooLarge:
      error = "larger than 1 MiB";
      break;
    case Os::HostFileRead::kMissing:
    case Os::HostFileRead::kFailed:
      error = "cannot be opened";
      break;
  }
  // Every result but kRead, and a parse failure, falls through to the error trace, with `error`
  // naming the reason.
  if (file.result == Os::HostFileRead::kRead) {
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    if (auto table = ParseCustomerExclusionRules(text, &error); table.has_value()) {
      OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelInformation, kOperationTraceCustomerRules,
                               "customer exclusions: {} rules from {}", table->size(), path);
      return std::move(*table);
    }
  }
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelError, kOperationTraceCustomerRules,
                           "customer exclusions: {} refused ({}); no customer rules", path, error);
  return {};
}

}  // namespace

std::optional<CustomerExclusionTable> ParseCustomerExclusionRules(std::string_view json, std::string* error) {
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded()) {
    Fail(error, "not JSON");
    return std::nullopt;
  }
  // The document must have exactly one member, "rules", holding a list; an empty list gives an
  // empty table.
  if (!document.is_object() || !document.contains("rules") || !document.at("rules").is_array() ||
      document.size() != 1) {
    Fail(error, "not an object with a rules list alone");
    return std::nullopt;
  }
  CustomerExclusionTable table;
  for (const nlohmann::json& json : document.at("rules")) {
    CustomerExclusionRule rule;
    std::string ruleError;
    if (!ReadRule(json, &rule, &ruleError)) {
      // The failing rule is not yet in the table, so size()+1 is its 1-based position: a bad third
      // rule reports "rule 3: ...".
      Fail(error, "rule " + std::to_string(table.size() + 1) + ": " + ruleError);
      return std::nullopt;
    }
    table.push_back(std::move(rule));
  }
  return table;
}

bool MatchCustomerExclusion(const CustomerExclusionTable& table, std::u16string_view customerId,
                            uint32_t transportProtocol, uint32_t operationKind, uint32_t lineKind,
                            const std::function<std::u16string()>& canonicalProcessPath) {
  // ICMP and ICMPv6 are checked first, so their lines are dropped even with an empty table or an
  // unreadable customer id.
  if (transportProtocol == kExcludedTransportIcmp || transportProtocol == kExcludedTransportIcmpV6) return true;
  // Customer ids of the rules are decimal; any other id has no rules.
  if (customerId.empty() || customerId.front() < u'0' || customerId.front() > u'9') return false;
  for (const CustomerExclusionRule& rule : table) {
    // The first applying rule decides even when its path test fails. Take rule A for line kind 25
    // and rule B with no condition, both naming "1234": a kind-25 line whose path misses A's
    // suffixes is kept, and B is never tried. The path callback runs only here, at most once.
    if (RuleApplies(rule, customerId, operationKind, lineKind)) return PathPasses(rule, canonicalProcessPath());
  }
  return false;
}

std::shared_ptr<const CustomerExclusionTable> CustomerExclusionRules() {
  std::lock_guard hold(g_rulesLock);
  // The file is read while the lock is held, so concurrent first callers wait and the file is read
  // once.
  if (g_rules == nullptr) g_rules = std::make_shared<const CustomerExclusionTable>(ReadRuleFile());
  return g_rules;
}

void SetCustomerExclusionRules(CustomerExclusionTable table) {
  // The new table is built before the lock is taken; holders of the old pointer keep the old table
  // until they drop it.
  auto rules = std::make_shared<const CustomerExclusionTable>(std::move(table));
  std::lock_guard hold(g_rulesLock);
  g_rules = std::move(rules);
}

void ResetCustomerExclusionRules() {
  std::lock_guard hold(g_rulesLock);
  // The next CustomerExclusionRules call reads the file again.
  g_rules.reset();
}

bool IsCustomerProcessExcluded(COperationInfoBase& operation, uint32_t lineKind) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t transport = event->GetTransportProtocol();
  // The customer id is read only when there are rules it could select.
  const std::shared_ptr<const CustomerExclusionTable> rules = CustomerExclusionRules();
  std::u16string customerId;
  // A failed read clears the id, which MatchCustomerExclusion treats as having no rules.
  if (rules != nullptr && !rules->empty() && Failed(ReadConfigItem01012001(&customerId))) customerId.clear();
  const bool excluded =
      MatchCustomerExclusion(rules != nullptr ? *rules : CustomerExclusionTable{}, customerId, transport,
                             operation.GetKind(), lineKind, [&] { return operation.GetCanonicalProcessPath(false); });
  if (excluded) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceCustomerExcluded,
                             "line kind {} of operation type {} dropped by the customer exclusions", lineKind,
                             operation.GetKind());
  }
  return excluded;
}

}  // namespace Vexo::Controller
