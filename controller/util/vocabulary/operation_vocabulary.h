// The operation vocabulary that both controllers speak: the operation types
// (the kind of an operation, field 17 of an event) and the interception
// driver's operation ids (E_DICT_OPERATION_ID), each as a named constant
// named after the system's own name of the value, and the names the
// controllers' diagnostics give them: the rows both controllers share, with
// each controller's few rows of its own beside them (operation_vocabulary.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Vexo {

// --- Operation types ---
inline constexpr uint32_t kOperationTypeCreateProcess = 0;
// Types 0 to 34 are consecutive and each has a row in the shared type array, so both controllers
// print the same name for every one of them.
inline constexpr uint32_t kOperationTypePeCreated = 1;
inline constexpr uint32_t kOperationTypePeModified = 2;
inline constexpr uint32_t kOperationTypeLibraryLoaded = 3;
inline constexpr uint32_t kOperationTypeServiceInstalled = 4;
inline constexpr uint32_t kOperationTypePeMappedForWrite = 5;
inline constexpr uint32_t kOperationTypePeDeleted = 6;
inline constexpr uint32_t kOperationTypePeRenamed = 7;
inline constexpr uint32_t kOperationTypeDirectoryCreated = 8;
inline constexpr uint32_t kOperationTypeCompoundCreated = 9;
inline constexpr uint32_t kOperationTypeCompoundOpened = 10;
inline constexpr uint32_t kOperationTypeRegistryKeyExeCreated = 11;
inline constexpr uint32_t kOperationTypeRegistryKeyExeModified = 12;
inline constexpr uint32_t kOperationTypeSoftwareInstalled = 13;
inline constexpr uint32_t kOperationTypeSoftwareUninstalled = 14;
inline constexpr uint32_t kOperationTypePeNeverSeen = 15;
inline constexpr uint32_t kOperationTypePeUrlDownloadToFile = 16;
inline constexpr uint32_t kOperationTypeCreateRemoteThread = 17;
inline constexpr uint32_t kOperationTypeKillProcess = 18;
inline constexpr uint32_t kOperationTypeHostsModified = 19;
inline constexpr uint32_t kOperationTypeSetWindowsHook = 20;
inline constexpr uint32_t kOperationTypeUnhookWindowsHook = 21;
inline constexpr uint32_t kOperationTypeCreateServiceDriver = 22;
inline constexpr uint32_t kOperationTypeOpenServiceDriver = 23;
inline constexpr uint32_t kOperationTypeSocketUsed = 24;
inline constexpr uint32_t kOperationTypeSamAccess = 25;
inline constexpr uint32_t kOperationTypeFileMonitored = 26;
inline constexpr uint32_t kOperationTypeExploitVbs = 27;
inline constexpr uint32_t kOperationTypeExploitPython = 28;
inline constexpr uint32_t kOperationTypeExploitRuby = 29;
inline constexpr uint32_t kOperationTypeExploitSniffer = 30;
inline constexpr uint32_t kOperationTypeExploitWsaStartup = 31;
inline constexpr uint32_t kOperationTypeExploitInternetReadFile = 32;
inline constexpr uint32_t kOperationTypeRegistryMonitored = 33;
inline constexpr uint32_t kOperationTypeExploitCmd = 34;
// 35 is named only in the IOA controller's own type rows, so the behaviour controller's Find(35)
// returns null.
inline constexpr uint32_t kOperationTypeAssetDiscovery = 35;
// 36 to 71 run without gaps, and all are rows of the shared type array.
inline constexpr uint32_t kOperationTypeNoPeCreated = 36;
inline constexpr uint32_t kOperationTypeNoPeRenamed = 37;
inline constexpr uint32_t kOperationTypeEndProcess = 38;
inline constexpr uint32_t kOperationTypeExeOpenedSpecialProcess = 39;
inline constexpr uint32_t kOperationTypeIocMatch = 40;
inline constexpr uint32_t kOperationTypeConnectionTraffic = 41;
inline constexpr uint32_t kOperationTypeFileUploaded = 42;
inline constexpr uint32_t kOperationTypeExploitHeuristicHook = 43;
inline constexpr uint32_t kOperationTypeClipboardCopy = 44;
inline constexpr uint32_t kOperationTypeClipboardPaste = 45;
inline constexpr uint32_t kOperationTypeOnCreateProcess = 46;
inline constexpr uint32_t kOperationTypeCloseModifiedIc = 47;
inline constexpr uint32_t kOperationTypeCloseReadAllIc = 48;
inline constexpr uint32_t kOperationTypeIcDeleted = 49;
inline constexpr uint32_t kOperationTypeIcOpened = 50;
inline constexpr uint32_t kOperationTypeIcRenamed = 51;
// The shared array names 52 "ICON_DEMAND", so look its row up by number rather than by the words
// of the constant.
inline constexpr uint32_t kOperationTypeIcOnDemand = 52;
inline constexpr uint32_t kOperationTypeDpifMatch = 53;
inline constexpr uint32_t kOperationTypeWmiCreateProcess = 54;
inline constexpr uint32_t kOperationTypeWmiCommandLineEvent = 55;
inline constexpr uint32_t kOperationTypeWmiActiveScriptEvent = 56;
inline constexpr uint32_t kOperationTypeWmiStandardPersistenceSubscription = 57;
inline constexpr uint32_t kOperationTypeDeviceControl = 58;
inline constexpr uint32_t kOperationTypeSessionLogins = 59;
inline constexpr uint32_t kOperationTypeDnsNotification = 60;
inline constexpr uint32_t kOperationTypeOpenProcess = 61;
inline constexpr uint32_t kOperationTypeWmiUserCreations = 62;
inline constexpr uint32_t kOperationTypeWmiUserGroupModification = 63;
inline constexpr uint32_t kOperationTypeOpenOnAccessFile = 64;
inline constexpr uint32_t kOperationTypeCloseModifiedNoPeScript = 65;
inline constexpr uint32_t kOperationTypeCreateFileInAutorunPath = 66;
inline constexpr uint32_t kOperationTypeCloseModifiedFileInAutorunPath = 67;
inline constexpr uint32_t kOperationTypeCreateKeyInAutorunKey = 68;
inline constexpr uint32_t kOperationTypeModifyValueInAutorunKey = 69;
inline constexpr uint32_t kOperationTypeAppControl = 70;
inline constexpr uint32_t kOperationTypeFilesOutside = 71;
// 72 is another IOA-only type, found in neither the shared nor the behaviour controller's rows.
inline constexpr uint32_t kOperationTypeAmsiScanRequest = 72;
// 73 to 86 are shared rows again.
inline constexpr uint32_t kOperationTypeOpenListenPort = 73;
inline constexpr uint32_t kOperationTypeDnsTunneling = 74;
// Its shared row reads "MAPI_CONFINFO_EXT_MSG_ATTACH". The MAPI type 87 below is a separate,
// IOA-only number.
inline constexpr uint32_t kOperationTypeMapiAttachment = 75;
inline constexpr uint32_t kOperationTypeAttackProduct = 76;
inline constexpr uint32_t kOperationTypeWmiUserPasswordResetAttempt = 77;
inline constexpr uint32_t kOperationTypeWmiServiceInstallation = 78;
inline constexpr uint32_t kOperationTypeWmiUserAccountChanged = 79;
inline constexpr uint32_t kOperationTypeMsiOpen = 80;
inline constexpr uint32_t kOperationTypeMsiExecCreateFile = 81;
inline constexpr uint32_t kOperationTypeWmiMonitor = 82;
inline constexpr uint32_t kOperationTypeRemediationAction = 83;
inline constexpr uint32_t kOperationTypeWmiLoginAttempt = 84;
inline constexpr uint32_t kOperationTypeWmiSchedulerTasks = 85;
inline constexpr uint32_t kOperationTypeWmiLoginSpecialPrivileges = 86;
// 87 and 88 are named only by the IOA controller.
inline constexpr uint32_t kOperationTypeMapiMessageHyperlinks = 87;
inline constexpr uint32_t kOperationTypeWmiWindowsFilterOperation = 88;
// 89, 90 and 94 to 97 are named only by the behaviour-monitoring controller. No constant and no
// row exist for 91 to 93, so Find returns null for them under either controller.
inline constexpr uint32_t kOperationTypeLoadVulnerableDriver = 89;
inline constexpr uint32_t kOperationTypeNacReport = 90;
inline constexpr uint32_t kOperationTypeIdsReport = 94;
inline constexpr uint32_t kOperationTypeBlockUrl = 95;
inline constexpr uint32_t kOperationTypeDecoyDetection = 96;
inline constexpr uint32_t kOperationTypeDpifDetection = 97;
// 200 to 210 form a separate consecutive block that both controllers name. Types 98 to 199 have no
// constant and no row.
inline constexpr uint32_t kOperationTypeMitreReadComplete = 200;
inline constexpr uint32_t kOperationTypeMitreCreateFile = 201;
inline constexpr uint32_t kOperationTypeMitreModifyFile = 202;
inline constexpr uint32_t kOperationTypeMitreLoadImage = 203;
inline constexpr uint32_t kOperationTypeMitreExploit = 204;
inline constexpr uint32_t kOperationTypeMitreRegistry = 205;
inline constexpr uint32_t kOperationTypeMitreAmsi = 206;
inline constexpr uint32_t kOperationTypeMitreLoadDriver = 207;
inline constexpr uint32_t kOperationTypeMitreNoPeDeleted = 208;
inline constexpr uint32_t kOperationTypeMitreAtNetwork = 209;
inline constexpr uint32_t kOperationTypeMitreDirectoryDeleted = 210;
// 211 closes the block but, unlike 200 to 210, is named only by the behaviour-monitoring
// controller, so the IOA Find(211) returns null.
inline constexpr uint32_t kOperationTypeMitreCmd = 211;
// OPERATION_LAST: the type of an event that has none (yet).
inline constexpr uint32_t kOperationLast = 556;

// --- Operation ids of the interception driver ---
// Files.
inline constexpr uint32_t kOperationIdFilePreOpen = 10001;
// File ids run from 10001 to 10030 and all are shared rows. 10014, 10015 and 10020 to 10025 have
// no constant and no row, so Find returns null for them.
inline constexpr uint32_t kOperationIdFilePostOpen = 10002;
inline constexpr uint32_t kOperationIdFilePreCreate = 10003;
inline constexpr uint32_t kOperationIdFilePostCreate = 10004;
inline constexpr uint32_t kOperationIdFilePreDelete = 10005;
inline constexpr uint32_t kOperationIdFilePostDelete = 10006;
// From 10001 to 10010 Pre sits on odd and Post on even numbers. 10011 breaks the pattern (it is a
// Post), so a name must never be derived from parity.
inline constexpr uint32_t kOperationIdFilePreRename = 10007;
inline constexpr uint32_t kOperationIdFilePostRename = 10008;
inline constexpr uint32_t kOperationIdFilePreWrite = 10009;
inline constexpr uint32_t kOperationIdFilePostWrite = 10010;
inline constexpr uint32_t kOperationIdFilePostClose = 10011;
inline constexpr uint32_t kOperationIdFilePostVolumeMount = 10012;
inline constexpr uint32_t kOperationIdFilePostVolumeDismount = 10013;
inline constexpr uint32_t kOperationIdFilePreChangeAttributes = 10016;
inline constexpr uint32_t kOperationIdFilePostChangeAttributes = 10017;
inline constexpr uint32_t kOperationIdFilePreOverwrite = 10018;
inline constexpr uint32_t kOperationIdFilePostOverwrite = 10019;
// 10026 to 10030 follow the gap at 10020 to 10025 and have no Pre/Post pairing at all.
inline constexpr uint32_t kOperationIdFilePostRead = 10026;
inline constexpr uint32_t kOperationIdFileWriteFromLanSharing = 10027;
inline constexpr uint32_t kOperationIdFileFullRead = 10028;
inline constexpr uint32_t kOperationIdFileWriteWithinTransaction = 10029;
inline constexpr uint32_t kOperationIdFileReadFromLanSharing = 10030;
// Processes and threads.
inline constexpr uint32_t kOperationIdProcessCreate = 11001;
// Process ids 11001 to 11007 are consecutive and shared. 11001 and 11002 come first, then 11003 to
// 11006 pair with Pre on odd and Post on even.
inline constexpr uint32_t kOperationIdProcessEnd = 11002;
inline constexpr uint32_t kOperationIdProcessPreOpen = 11003;
inline constexpr uint32_t kOperationIdProcessPostOpen = 11004;
inline constexpr uint32_t kOperationIdProcessPreLoadImage = 11005;
inline constexpr uint32_t kOperationIdProcessPostLoadImage = 11006;
inline constexpr uint32_t kOperationIdProcessEnumeration = 11007;
// Thread ids start a second run at 11501, so 11008 to 11500 have no constant and no row.
inline constexpr uint32_t kOperationIdThreadCreate = 11501;
inline constexpr uint32_t kOperationIdThreadEnd = 11502;
inline constexpr uint32_t kOperationIdThreadPreOpen = 11503;
inline constexpr uint32_t kOperationIdThreadPostOpen = 11504;
// Registry.
inline constexpr uint32_t kOperationIdRegistryPreCreateKey = 30001;
// Registry ids 30001 to 30020 pair through the whole range: an odd number is the Pre and the next
// even number is its Post, e.g. 30005 and 30006 for setting a value.
inline constexpr uint32_t kOperationIdRegistryPostCreateKey = 30002;
inline constexpr uint32_t kOperationIdRegistryPreOpenKey = 30003;
inline constexpr uint32_t kOperationIdRegistryPostOpenKey = 30004;
inline constexpr uint32_t kOperationIdRegistryPreSetValue = 30005;
inline constexpr uint32_t kOperationIdRegistryPostSetValue = 30006;
inline constexpr uint32_t kOperationIdRegistryPreDeleteKey = 30007;
inline constexpr uint32_t kOperationIdRegistryPostDeleteKey = 30008;
inline constexpr uint32_t kOperationIdRegistryPreDeleteValue = 30009;
inline constexpr uint32_t kOperationIdRegistryPostDeleteValue = 30010;
inline constexpr uint32_t kOperationIdRegistryPreRenameKey = 30011;
inline constexpr uint32_t kOperationIdRegistryPostRenameKey = 30012;
inline constexpr uint32_t kOperationIdRegistryPreEnumKey = 30013;
inline constexpr uint32_t kOperationIdRegistryPostEnumKey = 30014;
inline constexpr uint32_t kOperationIdRegistryPreEnumValue = 30015;
inline constexpr uint32_t kOperationIdRegistryPostEnumValue = 30016;
inline constexpr uint32_t kOperationIdRegistryPreQueryKey = 30017;
inline constexpr uint32_t kOperationIdRegistryPostQueryKey = 30018;
inline constexpr uint32_t kOperationIdRegistryPreQueryValue = 30019;
inline constexpr uint32_t kOperationIdRegistryPostQueryValue = 30020;
// Network.
inline constexpr uint32_t kOperationIdAnalyzableElement = 40026;
// 40031 and 40032 are shared rows. 40026, defined just above them, is not: each controller names
// it in its own rows, each with a different text.
inline constexpr uint32_t kOperationIdNetworkOpenConnection = 40031;
inline constexpr uint32_t kOperationIdNetworkListenPort = 40032;
// Devices.
inline constexpr uint32_t kOperationIdDevicePreOpen = 40061;
// Device ids 40061 to 40066 pair with Pre on odd and Post on even, like the registry ids. All
// device ids up to 40073 are shared rows.
inline constexpr uint32_t kOperationIdDevicePostOpen = 40062;
inline constexpr uint32_t kOperationIdDevicePreRead = 40063;
inline constexpr uint32_t kOperationIdDevicePostRead = 40064;
inline constexpr uint32_t kOperationIdDevicePreWrite = 40065;
inline constexpr uint32_t kOperationIdDevicePostWrite = 40066;
// From 40067 to 40073 each id stands alone, with no Pre/Post partner.
inline constexpr uint32_t kOperationIdDeviceStarted = 40067;
inline constexpr uint32_t kOperationIdDeviceRemoved = 40068;
inline constexpr uint32_t kOperationIdDeviceStopped = 40069;
inline constexpr uint32_t kOperationIdDeviceRemovedBySurprise = 40070;
inline constexpr uint32_t kOperationIdDeviceOperationDenied = 40071;
inline constexpr uint32_t kOperationIdDeviceWritableCheck = 40072;
inline constexpr uint32_t kOperationIdDeviceReport = 40073;
// The protector (self-protection) and the script scanner.
inline constexpr uint32_t kOperationIdProtectorNotificationThalren = 41001;
// 41001 to 41006 are shared rows; 41007 after them is not.
inline constexpr uint32_t kOperationIdProtectorNotificationZov = 41002;
inline constexpr uint32_t kOperationIdProtectorNotificationUnknown = 41003;
inline constexpr uint32_t kOperationIdProtectorNotificationThalrenGrouped = 41004;
inline constexpr uint32_t kOperationIdProtectorAuthorizationThalren = 41005;
inline constexpr uint32_t kOperationIdProtectorNotificationSelfProtection = 41006;
// Only the behaviour-monitoring controller has a row for 41007, so the IOA id names return null
// for it.
inline constexpr uint32_t kOperationIdAmsi = 41007;

// --- Names ---
// One row of a name table: a type or id and its name.
struct OperationNameRow {
  // Holds either an operation type or an operation id. Which one it is depends only on the array
  // the row sits in, since the row itself carries no mark of its kind.
  uint32_t number;
  // Views a u"" literal in a constexpr array, so the text lives for the whole program. Copy it
  // using its size, not a terminator, since a view does not promise one.
  std::u16string_view name;
};

// The name rows one controller uses for a vocabulary: the rows both
// controllers share and the rows only it has (or names its own way). The
// two never hold the same number.
struct OperationNames {
  // Scanned second by Find, and only when the own rows miss.
  std::span<const OperationNameRow> shared;
  // Scanned first by Find. An empty span is allowed and simply sends every lookup to the shared
  // rows.
  std::span<const OperationNameRow> own;

  // The row of `number`; null when neither part has one.
  const OperationNameRow* Find(uint32_t number) const;
};

// The behaviour-monitoring controller's names of operation types and ids.
OperationNames BehaviourControllerOperationTypeNames();
// The only pairing with a row for 41007. It names 40026 without the prefix the IOA pairing uses.
OperationNames BehaviourControllerOperationIdNames();
// The IOA controller's names of operation types and ids.
OperationNames IoaControllerOperationTypeNames();
// Gives the prefixed name for 40026 and null for 41007.
OperationNames IoaControllerOperationIdNames();

}  // namespace Vexo
