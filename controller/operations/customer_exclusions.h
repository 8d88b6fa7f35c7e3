// Customer process exclusions: the log writers ask, before they write a line,
// whether the operation's acting process is a known, harmless program of the
// customer deployment the agent is configured for (customer id, item
// 0x01012001); such lines are dropped. Lines of network events whose
// transport protocol is ICMP (1) or ICMPv6 (58) are dropped for every
// customer.
//
// The rules are deployment data, not compiled in. The agent reads them once,
// at the first question that needs them, from the JSON file named by the
// environment variable VEXO_CUSTOMER_EXCLUSIONS (a regular file of at most
// 1 MiB); without it the table is empty and excludes nothing. The file holds
//
//   {"rules": [{"customers": ["1234", "5678"],
//               "line_kind": 25,                      (or "operation_kind"; optional)
//               "path_suffixes": ["\\tool.exe"],      (one or two)
//               "folders": ["\\Vendor\\"]}]}          (optional, none to two)
//
// A rule applies to an operation when the customer id equals one of its ids
// (as a whole text) and its condition holds (the operation's kind, or the
// kind of the line being written). The first rule that applies decides: the
// line is dropped exactly when the operation's canonical acting-process path
// ends with one of the suffixes and, when the rule names folders, contains
// one of them (both ignoring case). A file that does not have this shape is
// refused as a whole (traced), leaving the table empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

class COperationInfoBase;

// The environment variable naming the rule file.
inline constexpr char kCustomerExclusionsVariable[] = "VEXO_CUSTOMER_EXCLUSIONS";

// Transport protocols whose lines are always dropped.
inline constexpr uint32_t kExcludedTransportIcmp = 1;
inline constexpr uint32_t kExcludedTransportIcmpV6 = 58;

enum class CustomerRuleCondition : uint8_t { None, OperationKind, LineKind };

struct CustomerExclusionRule {
  std::vector<std::u16string> customers;
  CustomerRuleCondition condition = CustomerRuleCondition::None;
  uint32_t conditionValue = 0;
  std::vector<std::u16string> pathSuffixes;  // one or two
  std::vector<std::u16string> folders;       // none, one or two
};

using CustomerExclusionTable = std::vector<CustomerExclusionRule>;

// The table of the JSON text above; nothing, with `error` saying what is
// wrong, for any other shape.
std::optional<CustomerExclusionTable> ParseCustomerExclusionRules(std::string_view json, std::string* error);

// The decision over what the operation gives: the customer id as read (empty
// when it could not be read), the event's transport protocol, the operation
// kind, the line kind and the canonical acting-process path (asked only when
// a rule applies).
bool MatchCustomerExclusion(const CustomerExclusionTable& table, std::u16string_view customerId,
                            uint32_t transportProtocol, uint32_t operationKind, uint32_t lineKind,
                            const std::function<std::u16string()>& canonicalProcessPath);

// The process's rule table: read from the file at the first use.
std::shared_ptr<const CustomerExclusionTable> CustomerExclusionRules();
// Replaces the process's table (tests, or a host that provides the rules
// itself); ResetCustomerExclusionRules makes the next use read the file
// again.
void SetCustomerExclusionRules(CustomerExclusionTable table);
void ResetCustomerExclusionRules();

// Whether the line of `lineKind` of the operation is dropped: the customer
// id from the controller's initialisation store, the operation's event and
// the process's rule table. False without an event.
bool IsCustomerProcessExcluded(COperationInfoBase& operation, uint32_t lineKind);

}  // namespace Vexo::Controller
