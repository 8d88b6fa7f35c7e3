/*
 * Maps each operation kind number to a row in a fixed constexpr table that holds the kind's name,
 * fill function and act function, and finds a row by its kind in constant time. The rows are
 * listed in ascending kind order with gaps; kinds 20, 21 and 23, among others, have no row.
 * Compile-time checks pin the number of rows and their order. OperationKindTable hands out every
 * row as a span. FindOperationKind goes through a byte index built at compile time from the same
 * rows, so neither function touches mutable state.
 */
#include "controller/operations/operation_kind_table.h"

#include <algorithm>
#include <array>

namespace Vexo::Controller {
namespace {

// Kinds run from 0 to 211, but only some have rows. A null fill or act means that step does
// nothing for the kind, and some rows, such as kinds 84 to 86, have neither.
constexpr OperationKindEntry kRows[] = {
    {0, u"CREATEPROCESS", nullptr, ActProcessOrPeCreated},
    {1, u"PECREATED", FillPeWritten, ActProcessOrPeCreated},
    {2, u"PEMODIFIED", FillPeWritten, ActProcessOrPeCreated},
    {3, u"LIBRARYLOADED", nullptr, ActAnalyzeObjectFile},
    {4, u"SERVICEINSTALLED", nullptr, ActAnalyzeObjectFile},
    {5, u"PEMAPPEDFORWRITE", nullptr, ActAnalyzeObjectFile},
    {6, u"PEDELETED", nullptr, ActPeDeleted},
    {7, u"PERENAMED", FillRename, ActAnalyzeObjectFile},
    {8, u"DIRCREATED", nullptr, ResolveProcessRecord},
    {9, u"CMPCREATED", FillCompoundCreated, nullptr},
    {10, u"CMPOPENED", FillCompoundOpened, nullptr},
    {11, u"REGKEYEXECREATED", nullptr, ActAccessibilityDebugger},
    {12, u"REGKEYEXEMODIFIED", nullptr, ActAccessibilityDebugger},
    {13, u"SOFTWARE_INSTALLED", nullptr, ActSoftwareInstalled},
    {14, u"SOFTWARE_UNINSTALLED", nullptr, ActSoftwareUninstalled},
    {15, u"PE_NEVERSEEN", nullptr, ActAnalyzeObjectFile},
    {16, u"PE_URLDOWNLOADTOFILE", FillUrlDownload, ActUrlDownload},
    {17, u"CREATEREMOTETHREAD", FillTargetProcessLink, ActRemoteThread},
    {18, u"KILLPROCESS", nullptr, ActAnalyzeObjectFile},
    {19, u"HOSTSMODIFIED", nullptr, ActHostsFileModified},
    {22, u"CREATESERVICEDRV", nullptr, ActAnalyzeObjectFile},
    {24, u"SOCKET_USED", nullptr, ActSocket},
    {26, u"FILE_MONITORED", FillMonitoredFile, ActMonitoredFile},
    {27, u"EXPLOIT_VBS", nullptr, ResolveObjectRecord},
    {28, u"EXPLOIT_PYT", nullptr, ResolveObjectRecord},
    {29, u"EXPLOIT_RUB", nullptr, ResolveObjectRecord},
    {30, u"EXPLOIT_SNIFFER", nullptr, ResolveObjectRecord},
    {31, u"EXPLOIT_WSASTARTUP", nullptr, ActObjectRemoteWriter},
    {32, u"EXPLOIT_INTERNETREADFILE", nullptr, ResolveObjectRecord},
    {33, u"REGISTRY_MONITORED", nullptr, ActRegistryMonitored},
    {36, u"NOPECREATED", FillNoPeCreated, nullptr},
    {37, u"NOPERENAMED", FillNoPeRenamed, nullptr},
    {38, u"ENDPROCESS", FillProcessEnd, ResolveProcessRecord},
    {39, u"EXE_OPENED_SPECIAL_PROC", ActAnalyzeObjectFile, nullptr},
    {41, u"CONNECTION_TRAFFIC", nullptr, ActConnectionTraffic},
    {43, u"EXPLOIT_HEUHOOK", nullptr, ActObjectRemoteWriter},
    {44, u"CLIPBOARD_COPY", ForwardFillClipboardCopy, ForwardActClipboardCopy},
    {45, u"CLIPBOARD_PASTE", ForwardFillClipboardPaste, ForwardActClipboardPaste},
    {47, u"CLOSEMODIFIED_IC", ForwardFillCloseModifiedIc, ForwardActCloseModifiedIc},
    {48, u"CLOSEREADALL_IC", ForwardFillCloseReadAllIc, ForwardActCloseReadAllIc},
    {49, u"ICDELETED", ForwardFillIcDeleted, ForwardActIcDeleted},
    {50, u"ICOPENED", ForwardFillIcOpened, ForwardActIcOpened},
    {51, u"ICRENAMED", ForwardFillIcRenamed, ForwardActIcOpened},
    {53, u"DPIF_MATCH", FillDpifMatch, ActSocket},
    {54, u"WMI_CREATEPROC", nullptr, ActProcessOrPeCreated},
    {58, u"DEVICE_CONTROL", nullptr, ActNothing},
    {59, u"SESSION_LOGINS", nullptr, ActSessionLogins},
    {60, u"DNS_NOTIF", nullptr, ActDnsNotificationKind},
    {61, u"OPENPROCESS", FillOpenProcess, nullptr},
    {62, u"WMI_USER_CREATIONS", nullptr, ActNothing},
    {63, u"WMI_USER_GROUP_MODIFICATION", nullptr, ActNothing},
    {65, u"CLOSEMODIFIED_NOPE_SCRIPT", FillScriptModified, ActMonitoredFile},
    {66, u"CREATEFILE_IN_AUTORUN_PATH", FillAutorunFile, ActAutorunFile},
    {67, u"CLOSEMODIFIEDFILE_IN_AUTORUN_PATH", FillAutorunFileModified, ActAutorunFile},
    {68, u"CREATEKEY_IN_AUTORUN_KEY", nullptr, ActAutorunKey},
    {69, u"MODIFYVALUE_IN_AUTORUN_KEY", nullptr, ActAutorunKey},
    {70, u"APP_CONTROL", nullptr, ActApplicationControl},
    {71, u"FILES_OUTSIDE", FillFilesOutside, nullptr},
    {73, u"OPEN_LISTEN_PORT", nullptr, ActSocket},
    {74, u"DNS_TUNNELING", nullptr, ActDnsTunneling},
    {75, u"MAPI_CONFINFO_EXT_MSG_ATTACH", ForwardFillMapiAttachment, ForwardActMapiAttachment},
    {76, u"ATTACK_PRODUCT", FillAttackProduct, ActAttackProduct},
    {80, u"MSI_OPEN", nullptr, ActInstallerPackage},
    {81, u"MSI_EXEC_CREATE_FILE", nullptr, ActInstallerPackage},
    {83, u"REMEDIATION_ACTION", nullptr, ActRemediation},
    {84, u"WMI_LOGIN_ATTEMP", nullptr, nullptr},
    {85, u"WMI_SCHESDULER_TASKS", nullptr, nullptr},
    {86, u"WMI_LOGIN_SPECIAL_PRIVILEGES", nullptr, nullptr},
    {89, u"LOAD_VULNERABLE_DRIVER", nullptr, ActVulnerableDriver},
    {90, u"NAC_REPORT", nullptr, ActNetworkAccessReport},
    {95, u"BLOCK_URL", FillBlockedUrl, ActNothing},
    {96, u"DECOY_DETECTION", FillDecoyDetection, ActDecoyDetection},
    {97, u"DPIF_DETECTION", nullptr, ActPacketDetection},
    {200, u"MITRE_READ_COMPLETE", nullptr, ActMitreFileKinds},
    {201, u"MITRE_CREATE_FILE", nullptr, ActMitreFileKinds},
    {202, u"MITRE_MODIFY_FILE", nullptr, ActMitreFileKinds},
    {203, u"MITRE_LOAD_IMAGE", nullptr, ActMitreFileKinds},
    {204, u"MITRE_EXPLOIT", nullptr, ActNothing},
    {205, u"MITRE_REGISTRY", nullptr, ActNothing},
    {206, u"MITRE_AMSI", nullptr, ActNothing},
    {207, u"MITRE_LOAD_DRIVER", nullptr, ActMitreFileKinds},
    // Kind 209 runs the decoy fill function as its act.
    {209, u"MITRE_AT_NETWORK", nullptr, FillDecoyDetection},
    {211, u"MITRE_CMD", nullptr, ActNothing},
};

// Pins the row count, so adding or removing a row without updating this number fails the build.
static_assert(std::size(kRows) == 83);
// FindOperationKind takes the last row's kind as the largest, which holds only while the rows stay
// ascending. The check uses <, so two equal neighbouring kinds would still pass it.
static_assert(std::is_sorted(std::begin(kRows), std::end(kRows),
                             [](const OperationKindEntry& a, const OperationKindEntry& b) { return a.kind < b.kind; }));

}  // namespace

// The span refers to the static rows, so it stays valid for the whole program.
std::span<const OperationKindEntry> OperationKindTable() { return kRows; }

const OperationKindEntry* FindOperationKind(int32_t kind) {
  // Each kind's row by the kind itself (kNoRow: none), made once from the
  // rows: every operation looks its kind up a few times.
  static constexpr uint8_t kNoRow = 0xFF;
  // Each row index must fit in a byte and differ from kNoRow. With 83 rows the largest index is
  // 82.
  static_assert(std::size(kRows) < kNoRow);
  // This is 211 with the current rows, so the index array has 212 entries.
  constexpr int32_t kLastKind = std::end(kRows)[-1].kind;
  // A constexpr lambda builds the index, so it costs nothing at run time and no thread ever writes
  // to it.
  static constexpr auto kRowOfKind = [] {
    std::array<uint8_t, kLastKind + 1> rows{};
    rows.fill(kNoRow);
    // Each row writes its own position into its kind's slot: kind 22, the 21st row, stores 20. A
    // kind that appeared twice would keep only its last row.
    for (size_t index = 0; index < std::size(kRows); ++index) rows[kRows[index].kind] = static_cast<uint8_t>(index);
    return rows;
  }();
  // Negative kinds, kinds above 211 and gaps such as 20 answer null. The range test comes first,
  // so the array is never read out of bounds.
  if (kind < 0 || kind > kLastKind || kRowOfKind[kind] == kNoRow) return nullptr;
  return &kRows[kRowOfKind[kind]];
}

}  // namespace Vexo::Controller
