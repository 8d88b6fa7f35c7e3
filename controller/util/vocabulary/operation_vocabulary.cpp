/*
 * Holds the names of the operation types and driver operation ids as constant arrays. Each
 * vocabulary is split into rows both controllers share and rows that one controller adds or names
 * its own way. Each of the four factory functions pairs one shared array with one controller's own
 * array into an OperationNames, a pair of spans over these static arrays, so the result is cheap
 * to copy and never outlives its rows. Lookups go through OperationNames::Find, which scans the
 * controller's own rows first and then the shared rows, each in array order. Nothing is sorted or
 * indexed, so a new row may go anywhere in its array.
 */
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo {
namespace {

// clang-format off
// --- Operation types ---
// The names both controllers give.
constexpr OperationNameRow kSharedOperationTypeNames[] = {
    {kOperationTypeCreateProcess, u"CREATEPROCESS"},
    {kOperationTypePeCreated, u"PECREATED"},
    {kOperationTypePeModified, u"PEMODIFIED"},
    {kOperationTypeLibraryLoaded, u"LIBRARYLOADED"},
    {kOperationTypeServiceInstalled, u"SERVICEINSTALLED"},
    {kOperationTypePeMappedForWrite, u"PEMAPPEDFORWRITE"},
    {kOperationTypePeDeleted, u"PEDELETED"},
    {kOperationTypePeRenamed, u"PERENAMED"},
    {kOperationTypeDirectoryCreated, u"DIRCREATED"},
    {kOperationTypeCompoundCreated, u"CMPCREATED"},
    {kOperationTypeCompoundOpened, u"CMPOPENED"},
    {kOperationTypeRegistryKeyExeCreated, u"REGKEYEXECREATED"},
    {kOperationTypeRegistryKeyExeModified, u"REGKEYEXEMODIFIED"},
    {kOperationTypeSoftwareInstalled, u"SOFTWARE_INSTALLED"},
    {kOperationTypeSoftwareUninstalled, u"SOFTWARE_UNINSTALLED"},
    {kOperationTypePeNeverSeen, u"PE_NEVERSEEN"},
    {kOperationTypePeUrlDownloadToFile, u"PE_URLDOWNLOADTOFILE"},
    {kOperationTypeCreateRemoteThread, u"CREATEREMOTETHREAD"},
    {kOperationTypeKillProcess, u"KILLPROCESS"},
    {kOperationTypeHostsModified, u"HOSTSMODIFIED"},
    {kOperationTypeSetWindowsHook, u"SETWINHOOK"},
    {kOperationTypeUnhookWindowsHook, u"UNHOOKWINHOOK"},
    {kOperationTypeCreateServiceDriver, u"CREATESERVICEDRV"},
    {kOperationTypeOpenServiceDriver, u"OPENSERVICEDRV"},
    {kOperationTypeSocketUsed, u"SOCKET_USED"},
    {kOperationTypeSamAccess, u"SAM_ACCESS"},
    {kOperationTypeFileMonitored, u"FILE_MONITORED"},
    {kOperationTypeExploitVbs, u"EXPLOIT_VBS"},
    {kOperationTypeExploitPython, u"EXPLOIT_PYT"},
    {kOperationTypeExploitRuby, u"EXPLOIT_RUB"},
    {kOperationTypeExploitSniffer, u"EXPLOIT_SNIFFER"},
    {kOperationTypeExploitWsaStartup, u"EXPLOIT_WSASTARTUP"},
    {kOperationTypeExploitInternetReadFile, u"EXPLOIT_INTERNETREADFILE"},
    {kOperationTypeRegistryMonitored, u"REGISTRY_MONITORED"},
    {kOperationTypeExploitCmd, u"EXPLOIT_CMD"},
    {kOperationTypeNoPeCreated, u"NOPECREATED"},
    {kOperationTypeNoPeRenamed, u"NOPERENAMED"},
    {kOperationTypeEndProcess, u"ENDPROCESS"},
    {kOperationTypeExeOpenedSpecialProcess, u"EXE_OPENED_SPECIAL_PROC"},
    {kOperationTypeIocMatch, u"IOC_MATCH"},
    {kOperationTypeConnectionTraffic, u"CONNECTION_TRAFFIC"},
    {kOperationTypeFileUploaded, u"FILE_UPLOADED"},
    {kOperationTypeExploitHeuristicHook, u"EXPLOIT_HEUHOOK"},
    {kOperationTypeClipboardCopy, u"CLIPBOARD_COPY"},
    {kOperationTypeClipboardPaste, u"CLIPBOARD_PASTE"},
    {kOperationTypeOnCreateProcess, u"ON_CREATE_PROCESS"},
    {kOperationTypeCloseModifiedIc, u"CLOSEMODIFIED_IC"},
    {kOperationTypeCloseReadAllIc, u"CLOSEREADALL_IC"},
    {kOperationTypeIcDeleted, u"ICDELETED"},
    {kOperationTypeIcOpened, u"ICOPENED"},
    {kOperationTypeIcRenamed, u"ICRENAMED"},
    {kOperationTypeIcOnDemand, u"ICON_DEMAND"},
    {kOperationTypeDpifMatch, u"DPIF_MATCH"},
    {kOperationTypeWmiCreateProcess, u"WMI_CREATEPROC"},
    {kOperationTypeWmiCommandLineEvent, u"WMI_COMMAND_LINE_EVENT"},
    {kOperationTypeWmiActiveScriptEvent, u"WMI_ACTIVE_SCRIPT_EVENT"},
    {kOperationTypeWmiStandardPersistenceSubscription, u"WMI_STD_PERSISTENCE_SUBSCRIPTION"},
    {kOperationTypeDeviceControl, u"DEVICE_CONTROL"},
    {kOperationTypeSessionLogins, u"SESSION_LOGINS"},
    {kOperationTypeDnsNotification, u"DNS_NOTIF"},
    {kOperationTypeOpenProcess, u"OPENPROCESS"},
    {kOperationTypeWmiUserCreations, u"WMI_USER_CREATIONS"},
    {kOperationTypeWmiUserGroupModification, u"WMI_USER_GROUP_MODIFICATION"},
    {kOperationTypeOpenOnAccessFile, u"OPEN_ON_ACCESS_FILE"},
    {kOperationTypeCloseModifiedNoPeScript, u"CLOSEMODIFIED_NOPE_SCRIPT"},
    {kOperationTypeCreateFileInAutorunPath, u"CREATEFILE_IN_AUTORUN_PATH"},
    {kOperationTypeCloseModifiedFileInAutorunPath, u"CLOSEMODIFIEDFILE_IN_AUTORUN_PATH"},
    {kOperationTypeCreateKeyInAutorunKey, u"CREATEKEY_IN_AUTORUN_KEY"},
    {kOperationTypeModifyValueInAutorunKey, u"MODIFYVALUE_IN_AUTORUN_KEY"},
    {kOperationTypeAppControl, u"APP_CONTROL"},
    {kOperationTypeFilesOutside, u"FILES_OUTSIDE"},
    {kOperationTypeOpenListenPort, u"OPEN_LISTEN_PORT"},
    {kOperationTypeDnsTunneling, u"DNS_TUNNELING"},
    {kOperationTypeMapiAttachment, u"MAPI_CONFINFO_EXT_MSG_ATTACH"},
    {kOperationTypeAttackProduct, u"ATTACK_PRODUCT"},
    {kOperationTypeWmiUserPasswordResetAttempt, u"WMI_USER_PASSWORD_RESET_ATTEMPT"},
    {kOperationTypeWmiServiceInstallation, u"WMI_SERVICE_INSTALLATION"},
    {kOperationTypeWmiUserAccountChanged, u"WMI_USER_ACCOUNT_CHANGED"},
    {kOperationTypeMsiOpen, u"MSI_OPEN"},
    {kOperationTypeMsiExecCreateFile, u"MSI_EXEC_CREATE_FILE"},
    {kOperationTypeWmiMonitor, u"WMI_MONITOR"},
    {kOperationTypeRemediationAction, u"REMEDIATION_ACTION"},
    {kOperationTypeWmiLoginAttempt, u"WMI_LOGIN_ATTEMP"},
    {kOperationTypeWmiSchedulerTasks, u"WMI_SCHESDULER_TASKS"},
    {kOperationTypeWmiLoginSpecialPrivileges, u"WMI_LOGIN_SPECIAL_PRIVILEGES"},
    {kOperationTypeMitreReadComplete, u"MITRE_READ_COMPLETE"},
    {kOperationTypeMitreCreateFile, u"MITRE_CREATE_FILE"},
    {kOperationTypeMitreModifyFile, u"MITRE_MODIFY_FILE"},
    {kOperationTypeMitreLoadImage, u"MITRE_LOAD_IMAGE"},
    {kOperationTypeMitreExploit, u"MITRE_EXPLOIT"},
    {kOperationTypeMitreRegistry, u"MITRE_REGISTRY"},
    {kOperationTypeMitreAmsi, u"MITRE_AMSI"},
    {kOperationTypeMitreLoadDriver, u"MITRE_LOAD_DRIVER"},
    {kOperationTypeMitreNoPeDeleted, u"MITRE_NOPE_DELETED"},
    {kOperationTypeMitreAtNetwork, u"MITRE_AT_NETWORK"},
    {kOperationTypeMitreDirectoryDeleted, u"MITRE_DIR_DELETED"},
    {kOperationLast, u"OPERATION_LAST"},
};

// The types only the behaviour-monitoring controller names.
constexpr OperationNameRow kBehaviourControllerOwnOperationTypeNames[] = {
    {kOperationTypeLoadVulnerableDriver, u"LOAD_VULNERABLE_DRIVER"},
    {kOperationTypeNacReport, u"NAC_REPORT"},
    {kOperationTypeIdsReport, u"IDS_REPORT"},
    {kOperationTypeBlockUrl, u"BLOCK_URL"},
    {kOperationTypeDecoyDetection, u"DECOY_DETECTION"},
    {kOperationTypeDpifDetection, u"DPIF_DETECTION"},
    {kOperationTypeMitreCmd, u"MITRE_CMD"},
};

// The types only the IOA controller names.
constexpr OperationNameRow kIoaControllerOwnOperationTypeNames[] = {
    {kOperationTypeAssetDiscovery, u"ASSET_DISCOVERY"},
    {kOperationTypeAmsiScanRequest, u"AMSI_SCAN_REQUEST"},
    {kOperationTypeMapiMessageHyperlinks, u"MAPI_MSG_HYPERLINKS"},
    {kOperationTypeWmiWindowsFilterOperation, u"WMI_WINDOWS_FILTER_OPERATION"},
};

// --- Operation ids ---
// The names both controllers give.
constexpr OperationNameRow kSharedOperationIdNames[] = {
    {kOperationIdFilePreOpen, u"E_DICT_OPERATION_ID_FILE_PRE_OPEN"},
    {kOperationIdFilePostOpen, u"E_DICT_OPERATION_ID_FILE_POST_OPEN"},
    {kOperationIdFilePreCreate, u"E_DICT_OPERATION_ID_FILE_PRE_CREATE"},
    {kOperationIdFilePostCreate, u"E_DICT_OPERATION_ID_FILE_POST_CREATE"},
    {kOperationIdFilePreDelete, u"E_DICT_OPERATION_ID_FILE_PRE_DELETE"},
    {kOperationIdFilePostDelete, u"E_DICT_OPERATION_ID_FILE_POST_DELETE"},
    {kOperationIdFilePreRename, u"E_DICT_OPERATION_ID_FILE_PRE_RENAME"},
    {kOperationIdFilePostRename, u"E_DICT_OPERATION_ID_FILE_POST_RENAME"},
    {kOperationIdFilePreWrite, u"E_DICT_OPERATION_ID_FILE_PRE_WRITE"},
    {kOperationIdFilePostWrite, u"E_DICT_OPERATION_ID_FILE_POST_WRITE"},
    {kOperationIdFilePostClose, u"E_DICT_OPERATION_ID_FILE_POST_CLOSE"},
    {kOperationIdFilePostVolumeMount, u"E_DICT_OPERATION_ID_FILE_POST_VOLUME_MOUNT"},
    {kOperationIdFilePostVolumeDismount, u"E_DICT_OPERATION_ID_FILE_POST_VOLUME_DISMOUNT"},
    {kOperationIdFilePreChangeAttributes, u"E_DICT_OPERATION_ID_FILE_PRE_CHANGE_ATTRIBUTES"},
    {kOperationIdFilePostChangeAttributes, u"E_DICT_OPERATION_ID_FILE_POST_CHANGE_ATTRIBUTES"},
    {kOperationIdFilePreOverwrite, u"E_DICT_OPERATION_ID_FILE_PRE_OVERWRITE"},
    {kOperationIdFilePostOverwrite, u"E_DICT_OPERATION_ID_FILE_POST_OVERWRITE"},
    {kOperationIdFilePostRead, u"E_DICT_OPERATION_ID_FILE_POST_READ"},
    {kOperationIdFileWriteFromLanSharing, u"E_DICT_OPERATION_ID_FILE_WRITE_FROM_LAN_SHARING"},
    {kOperationIdFileFullRead, u"E_DICT_OPERATION_ID_FILE_FULL_READ"},
    {kOperationIdFileWriteWithinTransaction, u"E_DICT_OPERATION_ID_FILE_WRITE_WITHIN_TRANSACTION"},
    {kOperationIdFileReadFromLanSharing, u"E_DICT_OPERATION_ID_FILE_READ_FROM_LAN_SHARING"},
    {kOperationIdProcessCreate, u"E_DICT_OPERATION_ID_PROCESS_CREATE"},
    {kOperationIdProcessEnd, u"E_DICT_OPERATION_ID_PROCESS_END"},
    {kOperationIdProcessPreOpen, u"E_DICT_OPERATION_ID_PROCESS_PRE_OPEN"},
    {kOperationIdProcessPostOpen, u"E_DICT_OPERATION_ID_PROCESS_POST_OPEN"},
    {kOperationIdProcessPreLoadImage, u"E_DICT_OPERATION_ID_PROCESS_PRE_LOAD_IMAGE"},
    {kOperationIdProcessPostLoadImage, u"E_DICT_OPERATION_ID_PROCESS_POST_LOAD_IMAGE"},
    {kOperationIdProcessEnumeration, u"E_DICT_OPERATION_ID_PROCESS_ENUMERATION"},
    {kOperationIdThreadCreate, u"E_DICT_OPERATION_ID_THREAD_CREATE"},
    {kOperationIdThreadEnd, u"E_DICT_OPERATION_ID_THREAD_END"},
    {kOperationIdThreadPreOpen, u"E_DICT_OPERATION_ID_THREAD_PRE_OPEN"},
    {kOperationIdThreadPostOpen, u"E_DICT_OPERATION_ID_THREAD_POST_OPEN"},
    {kOperationIdRegistryPreCreateKey, u"E_DICT_OPERATION_ID_REGISTRY_PRE_CREATE_KEY"},
    {kOperationIdRegistryPostCreateKey, u"E_DICT_OPERATION_ID_REGISTRY_POST_CREATE_KEY"},
    {kOperationIdRegistryPreOpenKey, u"E_DICT_OPERATION_ID_REGISTRY_PRE_OPEN_KEY"},
    {kOperationIdRegistryPostOpenKey, u"E_DICT_OPERATION_ID_REGISTRY_POST_OPEN_KEY"},
    {kOperationIdRegistryPreSetValue, u"E_DICT_OPERATION_ID_REGISTRY_PRE_SET_VALUE"},
    {kOperationIdRegistryPostSetValue, u"E_DICT_OPERATION_ID_REGISTRY_POST_SET_VALUE"},
    {kOperationIdRegistryPreDeleteKey, u"E_DICT_OPERATION_ID_REGISTRY_PRE_DELETE_KEY"},
    {kOperationIdRegistryPostDeleteKey, u"E_DICT_OPERATION_ID_REGISTRY_POST_DELETE_KEY"},
    {kOperationIdRegistryPreDeleteValue, u"E_DICT_OPERATION_ID_REGISTRY_PRE_DELETE_VALUE"},
    {kOperationIdRegistryPostDeleteValue, u"E_DICT_OPERATION_ID_REGISTRY_POST_DELETE_VALUE"},
    {kOperationIdRegistryPreRenameKey, u"E_DICT_OPERATION_ID_REGISTRY_PRE_RENAME_KEY"},
    {kOperationIdRegistryPostRenameKey, u"E_DICT_OPERATION_ID_REGISTRY_POST_RENAME_KEY"},
    {kOperationIdRegistryPreEnumKey, u"E_DICT_OPERATION_ID_REGISTRY_PRE_ENUM_KEY"},
    {kOperationIdRegistryPostEnumKey, u"E_DICT_OPERATION_ID_REGISTRY_POST_ENUM_KEY"},
    {kOperationIdRegistryPreEnumValue, u"E_DICT_OPERATION_ID_REGISTRY_PRE_ENUM_VALUE"},
    {kOperationIdRegistryPostEnumValue, u"E_DICT_OPERATION_ID_REGISTRY_POST_ENUM_VALUE"},
    {kOperationIdRegistryPreQueryKey, u"E_DICT_OPERATION_ID_REGISTRY_PRE_QUERY_KEY"},
    {kOperationIdRegistryPostQueryKey, u"E_DICT_OPERATION_ID_REGISTRY_POST_QUERY_KEY"},
    {kOperationIdRegistryPreQueryValue, u"E_DICT_OPERATION_ID_REGISTRY_PRE_QUERY_VALUE"},
    {kOperationIdRegistryPostQueryValue, u"E_DICT_OPERATION_ID_REGISTRY_POST_QUERY_VALUE"},
    {kOperationIdNetworkOpenConnection, u"E_DICT_OPERATION_ID_NETWORK_OPEN_CONNECTION"},
    {kOperationIdNetworkListenPort, u"E_DICT_OPERATION_ID_NETWORK_LISTEN_PORT"},
    {kOperationIdDevicePreOpen, u"E_DICT_OPERATION_ID_DEVICE_PRE_OPEN"},
    {kOperationIdDevicePostOpen, u"E_DICT_OPERATION_ID_DEVICE_POST_OPEN"},
    {kOperationIdDevicePreRead, u"E_DICT_OPERATION_ID_DEVICE_PRE_READ"},
    {kOperationIdDevicePostRead, u"E_DICT_OPERATION_ID_DEVICE_POST_READ"},
    {kOperationIdDevicePreWrite, u"E_DICT_OPERATION_ID_DEVICE_PRE_WRITE"},
    {kOperationIdDevicePostWrite, u"E_DICT_OPERATION_ID_DEVICE_POST_WRITE"},
    {kOperationIdDeviceStarted, u"E_DICT_OPERATION_ID_DEVICE_STARTED"},
    {kOperationIdDeviceRemoved, u"E_DICT_OPERATION_ID_DEVICE_REMOVED"},
    {kOperationIdDeviceStopped, u"E_DICT_OPERATION_ID_DEVICE_STOPPED"},
    {kOperationIdDeviceRemovedBySurprise, u"E_DICT_OPERATION_ID_DEVICE_REMOVED_BY_SURPRISE"},
    {kOperationIdDeviceOperationDenied, u"E_DICT_OPERATION_ID_DEVICE_OPERATION_DENIED"},
    {kOperationIdDeviceWritableCheck, u"E_DICT_OPERATION_ID_DEVICE_WRITABLE_CHECK"},
    {kOperationIdDeviceReport, u"E_DICT_OPERATION_ID_DEVICE_REPORT"},
    {kOperationIdProtectorNotificationThalren, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_THALREN"},
    {kOperationIdProtectorNotificationZov, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_ZOV"},
    {kOperationIdProtectorNotificationUnknown, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_UNKNOWN"},
    {kOperationIdProtectorNotificationThalrenGrouped, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_THALRENGROUPED"},
    {kOperationIdProtectorAuthorizationThalren, u"E_DICT_OPERATION_ID_PROTECTOR_AUTHORIZATION_THALREN"},
    {kOperationIdProtectorNotificationSelfProtection, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_SELFPROTECTION"},
};

// The behaviour-monitoring controller's own rows: its name of the analysable
// network element, and the script scanner's id, which only it names.
constexpr OperationNameRow kBehaviourControllerOwnOperationIdNames[] = {
    {kOperationIdAnalyzableElement, u"MSG_NNS_ANALYZABLE_ELEMENT"},
    {kOperationIdAmsi, u"E_DICT_OPERATION_ID_AMSI"},
};

// The IOA controller's own row: its name of the analysable network element.
constexpr OperationNameRow kIoaControllerOwnOperationIdNames[] = {
    {kOperationIdAnalyzableElement, u"(E_DICT_OPERATION_ID)MSG_NNS_ANALYZABLE_ELEMENT"},
};
// clang-format on

const OperationNameRow* FindIn(std::span<const OperationNameRow> rows, uint32_t number) {
  // A plain linear scan in array order, so a lookup costs up to one comparison per row of the
  // table, with no ordering needed from the tables.
  for (const OperationNameRow& row : rows) {
    // The first matching row wins, so if a number were ever listed twice in one array, its later
    // name would never be returned.
    if (row.number == number) return &row;
  }
  // Null, rather than a row with an empty name, tells the caller that this array does not know the
  // number; Find relies on it to fall through from the own rows to the shared rows.
  return nullptr;
}

}  // namespace

// Worked example with the IOA id names: 40026 is found in the own rows and gives
// "(E_DICT_OPERATION_ID)MSG_NNS_ANALYZABLE_ELEMENT"; 10001 misses the own rows and gives the
// shared "E_DICT_OPERATION_ID_FILE_PRE_OPEN"; 41007 is in neither array, so the result is null.
const OperationNameRow* OperationNames::Find(uint32_t number) const {
  // The own rows are searched first, so a controller's own name would win over a shared one. With
  // the arrays as they stand no number sits in both, so this order only matters once a number is
  // added to both.
  const OperationNameRow* row = FindIn(own, number);
  // Null comes back only when both scans miss. A non-null result points into a static constexpr
  // array, so the caller may keep it for the life of the program.
  return row != nullptr ? row : FindIn(shared, number);
}

// The behaviour-monitoring controller's type names are the shared types plus its seven own ones:
// 89, 90, 94 to 97 and 211. The IOA-only types 35, 72, 87 and 88 are in neither part, so Find
// returns null for them with this pairing.
OperationNames BehaviourControllerOperationTypeNames() {
  // The braces follow the struct's member order, shared first and own second. Swapping them would
  // give no compile error, yet it would make Find search the shared rows first.
  return {kSharedOperationTypeNames, kBehaviourControllerOwnOperationTypeNames};
}

// The behaviour-monitoring controller's id names are the shared ids plus its own row for 40026 and
// the only row anywhere for 41007, so only this pairing gives 41007 a name.
OperationNames BehaviourControllerOperationIdNames() {
  // Find(40026) here gives "MSG_NNS_ANALYZABLE_ELEMENT", the bare text, while the IOA pairing
  // gives the same number with an "(E_DICT_OPERATION_ID)" prefix.
  return {kSharedOperationIdNames, kBehaviourControllerOwnOperationIdNames};
}

// The IOA controller's type names are the shared types plus 35, 72, 87 and 88. The behaviour
// controller's own types, such as 89, 94 or 211, give null here.
OperationNames IoaControllerOperationTypeNames() {
  // The same shared type array backs both controllers' type names, so a row added there is named
  // by both at once.
  return {kSharedOperationTypeNames, kIoaControllerOwnOperationTypeNames};
}

// The IOA controller's id names are the shared ids plus its prefixed name for 40026. It has no row
// for 41007, so Find(41007) on this pairing returns null, while the behaviour pairing names it.
OperationNames IoaControllerOperationIdNames() { return {kSharedOperationIdNames, kIoaControllerOwnOperationIdNames}; }

}  // namespace Vexo
