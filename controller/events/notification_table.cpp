/*
 * Maps each host notification code to a name, an event creator or none, an optional dispatch
 * handler and an operation kind, all in one constexpr table. NotificationRows hands out the whole
 * table, and FindNotificationRow scans it for one code and returns the first matching row or null.
 * A compile-time check walks every pair of rows and fails the build if a code repeats with any
 * differing column, which is why 0x201A001 may appear twice. The table is a static array, so the
 * returned span and pointers stay valid for the program's whole run.
 */
#include "controller/events/notification_table.h"

#include "controller/events/event_amsi.h"
#include "controller/events/event_app_control.h"
#include "controller/events/event_attack_product.h"
#include "controller/events/event_av.h"
#include "controller/events/event_clipboard.h"
#include "controller/events/event_decoy.h"
#include "controller/events/event_device_denied.h"
#include "controller/events/event_dns.h"
#include "controller/events/event_firewall.h"
#include "controller/events/event_ioc_match.h"
#include "controller/events/event_mapi.h"
#include "controller/events/event_mitre.h"
#include "controller/events/event_orlenda.h"
#include "controller/events/event_remediation.h"
#include "controller/events/event_session_logins.h"
#include "controller/events/event_srf.h"
#include "controller/events/event_url_malware_detect.h"
#include "controller/events/event_url_md5.h"
#include "controller/events/event_vulnerable_driver.h"
#include "controller/events/event_wmi.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

using H = NotificationHandlerId;
using K = KindSource;

// A null name, which is not the same as an empty string: SameText treats two null names as equal
// but a null name and any text as different.
constexpr const char16_t* kUnnamed = nullptr;
// Used for codes that have no event object. kRowWithoutCreator below is a separate form built from
// a null creator; SameRow compares both the listed flag and the creator of either form.
constexpr NotificationEvent kNoEventRow = NotificationEvent::Unlisted();
constexpr NotificationEvent kRowWithoutCreator = NotificationEvent(nullptr);
// Handler column for codes with no dispatch entry. As an empty optional it is unequal to an
// engaged H::None, such as the DEVICE_EVENT row's, so SameRow treats the two as different
// handlers.
constexpr std::optional<NotificationHandlerId> kNotDispatched = std::nullopt;

// clang-format off
constexpr NotificationRow kNotificationRows[] = {
    // code     name                                          event                        handler                 kind
    {0x200021,  u"Clipboard",                                 CreateEventClipboard,        H::DataControl,         kOperationTypeClipboardCopy},
    {0x200014,  u"ORLENDA_NOTIFICATION",                      CreateEventOrlenda,          H::Generic,             K::Record},
    {0x200015,  u"ORLENDA_AUTHORIZATION",                     CreateEventOrlenda,          H::Generic,             K::Record},
    {0x200018,  u"URL_MD5",                                   CreateEventUrlMD5,           H::Generic,             kOperationTypePeUrlDownloadToFile},
    {0x3001004, u"NOTIF_TYPE_ACTIONRESULT",                   kNoEventRow,                 H::ActionResult,        K::None},
    {0x100003,  kUnnamed,                                     kNoEventRow,                 H::ActionResult,        K::None},
    {0x100004,  kUnnamed,                                     kNoEventRow,                 H::ActionResult,        K::None},
    {0x4017003, kUnnamed,                                     kNoEventRow,                 H::ScriptRuleAction,    K::None},
    {0x100005,  kUnnamed,                                     kNoEventRow,                 H::ActionResult,        K::None},
    {0x200002,  u"Post Analyze",                              CreateEventAV,               H::AvOneTimeResult,     K::InterceptionEvent},
    {0x10001C,  u"NOTIFICATION_ID_ASK_TO_USER_FOR_ACTUATION", kNoEventRow,                 H::InterceptionQuery,   K::None},
    {0x200001,  u"Completed Prefetch",                        CreateEventAV,               H::AvNotification,      K::InterceptionEvent},
    {0x200019,  u"Pre Analyze",                               CreateEventAV,               H::AvTimedNotification, K::None},
    {0x20001E,  u"CONNECTION_EVENT",                          CreateEventFirewall,         H::Generic,             kOperationTypeSocketUsed},
    {0x200011,  u"DEVICE_EVENT",                              kRowWithoutCreator,          H::None,                K::None},
    {0x100024,  u"IoC Match",                                 CreateEventIOCMatch,         H::IocMatch,            kOperationTypeIocMatch},
    {0x20001F,  u"CONNECTION_CLOSE",                          CreateEventFirewall,         H::Generic,             kOperationTypeConnectionTraffic},
    {0x300100C, u"Upload Result",                             CreateEventSRF,              H::UploadResult,        kOperationTypeFileUploaded},
    {0x3001006, u"Analysis Error",                            kNoEventRow,                 H::NotifyError,         K::None},
    {0x10001F,  kUnnamed,                                     kNoEventRow,                 H::AntiExploitResult,   K::None},
    {0x200027,  u"NNS_DPIF_RULE_MATCH",                       CreateEventFirewall,         H::DpifRuleMatch,       kOperationTypeDpifMatch},
    {0x20002C,  u"NOTIFICATION_ID_NNS_WMI_PROCESS_CREATION",  CreateEventWMI,              H::Generic,             kOperationTypeWmiCreateProcess},
    {0x20002A,  u"NOTIFICATION_ID_NNS_WMI_EVENTS_SENSOR",     CreateEventWMI,              H::PlainEvent,          K::WmiEventId},
    {0x20002B,  u"DNS_EVENT",                                 CreateEventDNS,              H::Generic,             kOperationTypeDnsNotification},
    {0x20002E,  u"SESSION_LOGINS",                            CreateEventSessionLogins,    H::Generic,             kOperationTypeSessionLogins},
    {0x20002F,  u"USER_CREATIONS",                            CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiUserCreations},
    {0x200030,  u"GROUP_MODIFICATION",                        CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiUserGroupModification},
    {0x200013,  u"APP_CONTROL",                               CreateEventAppControl,       H::Generic,             kOperationTypeAppControl},
    {0x201A001, u"DEVICE_DENIED_ID",                          CreateEventDeviceDenied,     H::Generic,             kOperationTypeDeviceControl},
    {0x200040,  u"AMSI_BUFFER_SCAN_REQUEST",                  CreateEventAmsi,             H::PlainEvent,          kOperationTypeMitreAmsi},
    {0x200050,  u"DNS_TUNNELING",                             CreateEventDNS,              H::Generic,             kOperationTypeDnsTunneling},
    {0x200033,  u"INTERCEPTION_MAPI_CONFINFO_EXT_MSG_ATTACH", CreateEventMAPI,             H::MailNotification,    kOperationTypeMapiAttachment},
    {0x200034,  u"ATTACK_PRODUCT",                            CreateEventAttackProduct,    H::Generic,             kOperationTypeAttackProduct},
    {0x20003C,  u"USER_PASSWORD_RESET_ATTEMPT",               CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiUserPasswordResetAttempt},
    {0x20003D,  u"SERVICE_INSTALLATION",                      CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiServiceInstallation},
    {0x20003E,  u"USER_ACCOUNT_CHANGED",                      CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiUserAccountChanged},
    {0x100029,  kUnnamed,                                     kNoEventRow,                 H::NetworkAttack,       K::None},
    {0x200051,  u"WMI_MONITOR",                               CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiMonitor},
    {0x100030,  u"REMEDIATION_ACTION",                        CreateEventRemediation,      H::RemediationAction,   kOperationTypeRemediationAction},
    {0x200053,  u"LOGIN_ATTEMP",                              CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiLoginAttempt},
    {0x200056,  u"SCHEDULER_TASKS",                           CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiSchedulerTasks},
    {0x200057,  u"LOGIN_SPECIAL_PRIVILEGES_ASSIGNED",         CreateEventWMI,              H::PlainEvent,          kOperationTypeWmiLoginSpecialPrivileges},
    {0x200054,  u"NOTIFICATION_ID_INTERCEPTION_MITRE_NOTIFICATION", CreateEventMitre,      H::Generic,             K::Record},
    {0x4017002, u"LOAD_VULNERABLE_DRIVER",                    CreateEventVulnerableDriver, H::HashNotification,    kOperationTypeLoadVulnerableDriver},
    {0x200074,  u"NAC_REPORT",                                CreateEventFirewall,         H::Generic,             kOperationTypeNacReport},
    {0x200076,  u"ADVANCED_NETWORK_TELEMETRY",                CreateEventFirewall,         H::Generic,             kOperationTypeMitreAtNetwork},
    {0x4026001, kUnnamed,                                     kNoEventRow,                 H::SystemEvent,         K::None},
    // The dispatch assigns the device-denied entry a second time here.
    {0x201A001, u"DEVICE_DENIED_ID",                          CreateEventDeviceDenied,     H::Generic,             kOperationTypeDeviceControl},
    {0x20000B,  u"IDS_REPORT",                                CreateEventFirewall,         H::Generic,             kOperationTypeIdsReport},
    {0x4032001, u"BLOCK_URL",                                 CreateEventUrlMalwareDetect, H::Generic,             kOperationTypeBlockUrl},
    {0x4033001, u"DECOY_DETECTION",                           CreateEventDecoy,            H::DecoyDetection,      kOperationTypeDecoyDetection},
    {0x401C00D, u"DPIF_DETECTION",                            CreateEventFirewall,         H::Generic,             kOperationTypeDpifDetection},

    // Codes without a dispatch entry. The behaviour object's codes (0x200060
    // and 0x200062 among them) get their entry and their creator from it
    // when the maps are built.
    {0x000000,  u"FAKE_EVENT",                                CreateGenericEvent,          kNotDispatched,         K::None},
    {0x100025,  u"CONFIDENTIAL_INFORMATION_DETECTED",         CreateGenericEvent,          kNotDispatched,         K::None},
    {0x1018001, kUnnamed,                                     kNoEventRow,                 kNotDispatched,         K::Detection},
    {0x20002D,  u"USER_LOGINS",                               CreateEventSessionLogins,    kNotDispatched,         K::None},
    {0x200032,  kUnnamed,                                     kNoEventRow,                 kNotDispatched,         kOperationTypeAmsiScanRequest},
    {0x20005B,  kUnnamed,                                     kNoEventRow,                 kNotDispatched,         kOperationTypeMapiMessageHyperlinks},
    {0x20005C,  u"WFP_FILTER_OPERATION",                      CreateEventWMI,              kNotDispatched,         kOperationTypeWmiWindowsFilterOperation},
    {0x200060,  u"AntiExploit",                               kNoEventRow,                 kNotDispatched,         K::Detection},
    {0x200061,  u"AntiExploit/Mitre",                         kNoEventRow,                 kNotDispatched,         kOperationTypeMitreExploit},
    {0x200062,  u"AntiExploit",                               kNoEventRow,                 kNotDispatched,         K::Detection},
};
// clang-format on

constexpr bool SameText(const char16_t* left, const char16_t* right) {
  // Null names compare by pointer: two nulls match, while a null and any text do not, so an
  // unnamed row never equals a named one.
  if (left == nullptr || right == nullptr) return left == right;
  // Runs while either side has characters left; when one text ends first, its 0 meets the other's
  // nonzero character and the loop returns false. For example, u"AntiExploit" against
  // u"AntiExploit/Mitre" stops at index 11, where '\0' meets '/'.
  for (; *left != 0 || *right != 0; ++left, ++right) {
    if (*left != *right) return false;
  }
  // Both texts ended at the same index with every character equal.
  return true;
}

// Compares every column except the code, which the caller has already matched; the kind column is
// compared by both its source and its kind value.
constexpr bool SameRow(const NotificationRow& left, const NotificationRow& right) {
  return SameText(left.name, right.name) && left.event.listed == right.event.listed &&
         left.event.creator == right.event.creator && left.handler == right.handler &&
         left.kind.source == right.kind.source && left.kind.kind == right.kind.kind;
}

// A code is listed once, or again with the same row.
constexpr bool CodesAreListedOnce() {
  // Checks each unordered pair once, since j starts after i, so n rows cost n(n-1)/2 comparisons,
  // all done during compilation; pairs with different codes go no further.
  for (size_t i = 0; i < std::size(kNotificationRows); ++i) {
    for (size_t j = i + 1; j < std::size(kNotificationRows); ++j) {
      if (kNotificationRows[i].code == kNotificationRows[j].code &&
          !SameRow(kNotificationRows[i], kNotificationRows[j])) {
        return false;
      }
    }
  }
  return true;
}
// Evaluated during compilation, so a conflicting duplicate stops the build instead of letting
// lookups depend on row order.
static_assert(CodesAreListedOnce(), "a notification code is listed twice with different rows");

}  // namespace

// The span covers every row, duplicates included, so a caller building a map from it sees
// 0x201A001 twice and has to accept a repeated key.
std::span<const NotificationRow> NotificationRows() { return kNotificationRows; }

// Linear scan in table order where the first row with the code wins; this is well defined because
// the static_assert makes any repeat identical.
const NotificationRow* FindNotificationRow(uint32_t code) {
  for (const NotificationRow& row : kNotificationRows) {
    // Returns a pointer into the static table, not a copy, so it stays valid after the call; code
    // 0 finds the FAKE_EVENT row.
    if (row.code == code) return &row;
  }
  // Codes missing from the table, for instance 0x200063, give nullptr, so callers have to check
  // the result before using it.
  return nullptr;
}

}  // namespace Vexo::Controller
