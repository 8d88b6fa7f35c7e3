/*
 * Gives readable names to the numbers that appear in diagnostics, using linear scans over fixed
 * tables. Notification codes are looked up in the local table below. Operation ids and operation
 * types are looked up through the shared vocabulary's Find. Each function falls back to a string
 * literal, empty or "ERROR", when nothing matches.
 */
#include "ioa/controller/event_vocabulary.h"

#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::IoaController {

namespace {

// One number-name pair. The Number parameter lets the same scan serve tables of any code type.
template <class Number>
struct NameRow {
  Number number;
  std::u16string_view name;
};

template <class Number, size_t N>
std::u16string_view FindName(const NameRow<Number> (&rows)[N], Number number, std::u16string_view missing) {
  // The scan is linear and the first matching row wins, so a duplicated number would hide any
  // later name for it. The static_assert pins the notification table at 32 rows.
  for (const NameRow<Number>& row : rows) {
    if (row.number == number) return row.name;
  }
  return missing;
}

// clang-format off
constexpr NameRow<uint32_t> kNotificationNames[] = {
    {0x200059, u"NOTIFICATION_ID_INTERCEPTION_INJECTOR_NOTIFICATION"},
    {0x20005A, u"NOTIFICATION_ID_INTERCEPTION_INJECTOR_AUTHORIZATION"},
    {0x200014, u"NOTIFICATION_ID_INTERCEPTION_ORLENDA_NOTIFICATION"},
    {0x200015, u"NOTIFICATION_ID_INTERCEPTION_ORLENDA_AUTHORIZATION"},
    {0x200002, u"NOTIFICATION_ID_INTERCEPTION_QUERY_RESPONSE_FOR_EVENT"},
    {0x200018, u"NOTIFICATION_ID_INTERCEPTION_URL_MD5"},
    {0x20001E, u"NOTIFICATION_ID_NNS_PROCESS_CONNECTION_EVENT"},
    {0x20002C, u"NOTIFICATION_ID_NNS_WMI_PROCESS_CREATION"},
    {0x20002A, u"NOTIFICATION_ID_NNS_WMI_EVENTS_SENSOR"},
    {0x20002E, u"NOTIFICATION_ID_NNS_SESSION_LOGINS"},
    {0x20002F, u"NOTIFICATION_ID_NNS_USER_CREATIONS"},
    {0x200030, u"NOTIFICATION_ID_NNS_USER_GROUP_MODIFICATION"},
    {0x200032, u"NOTIFICATION_ID_INTERCEPTION_AMSI_SCAN_REQUEST"},
    {0x200040, u"NOTIFICATION_ID_INTERCEPTION_AMSI_BUFFER_SCAN_REQUEST"},
    {0x20003C, u"NOTIFICATION_ID_NNS_USER_PASSWORD_RESET_ATTEMPT"},
    {0x20003D, u"NOTIFICATION_ID_NNS_SERVICE_INSTALLATION"},
    {0x20003E, u"NOTIFICATION_ID_NNS_USER_ACCOUNT_CHANGED"},
    {0x200051, u"NOTIFICATION_ID_NNS_WMI_MONITOR"},
    {0x200060, u"NOTIFICATION_ID_ANTIEXPLOIT_EVENT"},
    {0x200061, u"NOTIFICATION_ID_ANTIEXPLOIT_MITRE_EVENT"},
    {0x200001, u"NOTIFICATION_ID_INTERCEPTION_REPORT_DETECTION"},
    {0x200054, u"NOTIFICATION_ID_INTERCEPTION_MITRE_NOTIFICATION"},
    {0x200053, u"NOTIFICATION_ID_NNS_LOGIN_ATTEMP"},
    {0x200056, u"NOTIFICATION_ID_NNS_SCHEDULER_TASKS"},
    {0x200057, u"NOTIFICATION_ID_NNS_LOGIN_SPECIAL_PRIVILEGES_ASSIGNED"},
    {0x20001F, u"NOTIFICATION_ID_NNS_PROCESS_CONNECTION_CLOSE"},
    {0x20005B, u"NOTIFICATION_ID_INTERCEPTION_MAPI_IN_MSG_HYPERLINKS"},
    {0x20005C, u"NOTIFICATION_ID_NNS_WFP_FILTER_OPERATION"},
    {0x200027, u"NOTIFICATION_ID_NNS_DPIF_RULE_MATCH"},
    {0x20001B, u"NOTIFICATION_ID_HOOK_EVENT"},
    {0x200076, u"NOTIFICATION_ID_NNS_ADVANCED_NETWORK_TELEMETRY"},
    {0x1018001, u"NOTIFICATION_ID_INYECTOR_REPORT"},
};
// clang-format on

static_assert(std::size(kNotificationNames) == 32);

}  // namespace

// A code absent from the table, 0x200000 for instance, yields the empty view.
std::u16string_view GetNotificationName(uint32_t code) { return FindName(kNotificationNames, code, u""); }

// The cast to unsigned happens only after the sign check, so -1 cannot turn into 0xFFFFFFFF and
// match a row.
std::u16string_view GetOperationIdName(int32_t operationId) {
  // A negative id has no name.
  const OperationNameRow* row =
      operationId >= 0 ? IoaControllerOperationIdNames().Find(static_cast<uint32_t>(operationId)) : nullptr;
  return row != nullptr ? row->name : u"";
}

std::u16string_view GetOperationTypeName(uint32_t operationType) {
  const OperationNameRow* row = IoaControllerOperationTypeNames().Find(operationType);
  // An unknown type falls back to "ERROR" rather than empty, so it shows up plainly in traces.
  return row != nullptr ? row->name : u"ERROR";
}

}  // namespace Vexo::IoaController
