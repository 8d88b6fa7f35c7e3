// The fill and act functions of the operation kinds. Each takes the
// operation and answers a status: 0 or more is success, 0x80000104 nothing
// to do, 0x80000110 (from an act) act again later.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;

using OperationKindFunction = uint32_t (*)(COperationInfoBase& operation);

// --- Built here ---
// The act of the kinds that are queued and logged but do nothing: 0.
uint32_t ActNothing(COperationInfoBase& operation);
// Kind 17: the target process's entry of the process flag map.
uint32_t FillTargetProcessLink(COperationInfoBase& operation);
// Kind 17: the object-file analysis.
uint32_t ActRemoteThread(COperationInfoBase& operation);
// Kind 61: the object-file analysis, then the per-operation file list;
// always 0x80000104.
uint32_t FillOpenProcess(COperationInfoBase& operation);
// Whether the process history names a writer of `path` whose image lies in
// a folder of the deep-hardening L1 list or whose process is tracked.
bool IsPathWrittenByTrackedProcess(COperationInfoBase& operation, std::u16string_view path);
// Kinds 0, 1, 2, 54: the records of a process creation or a new
// executable, and the tracked-writer marks of its path carried over.
uint32_t ActProcessOrPeCreated(COperationInfoBase& operation);
// Kinds 3, 4, 5, 7, 15, 18, 22 (act) and 39 (fill): the object file's
// record brought up to date by the host's analysis and its hashes.
uint32_t ActAnalyzeObjectFile(COperationInfoBase& operation);
// Kinds 8, 38 and 27-30, 32: the operation's process or object record.
uint32_t ResolveProcessRecord(COperationInfoBase& operation);
uint32_t ResolveObjectRecord(COperationInfoBase& operation);
// Kind 38: the ending process's per-process state cleaned.
uint32_t FillProcessEnd(COperationInfoBase& operation);
// The file-header examination of image loads (kinds 3 and 203): flags
// word bits 0x1 (no PE file) and 0x2 (no DLL); 0x80000000 when the file
// cannot be opened.
uint32_t ExamineLoadedImage(COperationInfoBase& operation);
void ExamineImage(COperationInfoBase& operation);
// Whether the object-file analysis leaves the object's hashes uncomputed.
bool SkipsObjectHashing(COperationInfoBase& operation);
// Kind 60: the operation's DNS act.
uint32_t ActDnsNotificationKind(COperationInfoBase& operation);
// Forwarders to the operation's own virtual operation of the same name, so
// that the class of the operation decides what runs.
uint32_t ForwardFillIcOpened(COperationInfoBase& operation);
uint32_t ForwardActIcOpened(COperationInfoBase& operation);
uint32_t ForwardFillCloseModifiedIc(COperationInfoBase& operation);
uint32_t ForwardActCloseModifiedIc(COperationInfoBase& operation);
uint32_t ForwardFillIcDeleted(COperationInfoBase& operation);
uint32_t ForwardActIcDeleted(COperationInfoBase& operation);
uint32_t ForwardFillIcRenamed(COperationInfoBase& operation);
uint32_t ForwardActCloseReadAllIc(COperationInfoBase& operation);
uint32_t ForwardFillCloseReadAllIc(COperationInfoBase& operation);
uint32_t ForwardFillClipboardCopy(COperationInfoBase& operation);
uint32_t ForwardActClipboardCopy(COperationInfoBase& operation);
uint32_t ForwardFillClipboardPaste(COperationInfoBase& operation);
uint32_t ForwardActClipboardPaste(COperationInfoBase& operation);
uint32_t ForwardFillMapiAttachment(COperationInfoBase& operation);
uint32_t ForwardActMapiAttachment(COperationInfoBase& operation);

// --- Registry acts (registry_acts.cpp) ---
// Kinds 11, 12: the sethc.exe debugger check (reason 0x016D9352).
uint32_t ActAccessibilityDebugger(COperationInfoBase& operation);
// Kinds 13, 14: the software key handed to its re-check watcher; 0.
uint32_t ActSoftwareInstalled(COperationInfoBase& operation);
uint32_t ActSoftwareUninstalled(COperationInfoBase& operation);
// Kind 33: the process record, unless the System process acts.
uint32_t ActRegistryMonitored(COperationInfoBase& operation);
// --- Network acts (network_acts.cpp) ---
// Kinds 24, 53, 73: the process record; inbound remote-desktop sources to
// the network-attack tracker.
uint32_t ActSocket(COperationInfoBase& operation);
// Kind 53: the packet match as a pseudo file of its rule.
uint32_t FillDpifMatch(COperationInfoBase& operation);
// Kind 41: the traffic entry with the image MD5 to the network activity.
uint32_t ActConnectionTraffic(COperationInfoBase& operation);
// --- Session, account and other acts (session_account_acts.cpp) ---
uint32_t ActSessionLogins(COperationInfoBase& operation);
uint32_t FillAutorunFile(COperationInfoBase& operation);
uint32_t FillAutorunFileModified(COperationInfoBase& operation);
uint32_t ActAutorunFile(COperationInfoBase& operation);
uint32_t ActAutorunKey(COperationInfoBase& operation);
uint32_t ActApplicationControl(COperationInfoBase& operation);
uint32_t FillFilesOutside(COperationInfoBase& operation);
uint32_t ActDnsTunneling(COperationInfoBase& operation);
uint32_t FillAttackProduct(COperationInfoBase& operation);
uint32_t ActAttackProduct(COperationInfoBase& operation);
// --- Report acts (report_acts.cpp) ---
uint32_t ActHostsFileModified(COperationInfoBase& operation);
uint32_t ActRemediation(COperationInfoBase& operation);
uint32_t ActVulnerableDriver(COperationInfoBase& operation);
uint32_t ActNetworkAccessReport(COperationInfoBase& operation);
uint32_t FillBlockedUrl(COperationInfoBase& operation);
// Kind 96 fill and kind 209 act: the process record of a process above 4.
uint32_t FillDecoyDetection(COperationInfoBase& operation);
uint32_t ActDecoyDetection(COperationInfoBase& operation);
uint32_t ActPacketDetection(COperationInfoBase& operation);
uint32_t ActMitreFileKinds(COperationInfoBase& operation);

// --- Monitored files (kind_forwarders.cpp) and the installer package
// (installer_package_act.cpp) ---
uint32_t FillMonitoredFile(COperationInfoBase& operation);
uint32_t ActMonitoredFile(COperationInfoBase& operation);
uint32_t ActInstallerPackage(COperationInfoBase& operation);

// --- Written files (written_file_acts.cpp) ---
// Kinds 1, 2 (and the core of 9, 36, 37, 65): the target's path record,
// marked 0x10 with the time when a tracked writer wrote the file.
uint32_t FillPeWritten(COperationInfoBase& operation);
// Whether explorer.exe copied a file of the same name and size as one in a
// folder the canonizer lists for the user.
bool IsExplorerCopyOfListedFile(COperationInfoBase& operation);
// Kind 9: the written-file marks, then the data-control file mark.
uint32_t FillCompoundCreated(COperationInfoBase& operation);
// Kind 10: a compound file of a tracked writer opened: explorer has its
// contents' MD5s marked, a process of a P2 folder becomes tracked.
uint32_t FillCompoundOpened(COperationInfoBase& operation);
void AnalyzeCompoundForExplorer(COperationInfoBase& operation);
// Kinds 36, 37, 65: files without a PE header and scripts.
uint32_t FillNoPeCreated(COperationInfoBase& operation);
uint32_t FillNoPeRenamed(COperationInfoBase& operation);
uint32_t FillScriptModified(COperationInfoBase& operation);
// Kind 7: a file the guest tools of a virtual machine dropped, renamed.
uint32_t FillRename(COperationInfoBase& operation);
// Kind 6: the deleted file's record.
uint32_t ActPeDeleted(COperationInfoBase& operation);
// Kinds 31, 43: the remote-writer lookup of the object file.
uint32_t ActObjectRemoteWriter(COperationInfoBase& operation);
// --- Downloads (url_download_acts.cpp) ---
// Kind 16: the downloaded file found among the files the downloading
// process used in the last minute.
uint32_t FillUrlDownload(COperationInfoBase& operation);
uint32_t ActUrlDownload(COperationInfoBase& operation);

// Other steps of the operation's handling.
// The exclusion test: the controller's own process, other products' and
// the system's noisy operations, and repeats within 200 ms
// (other_product_exclusions.cpp).
bool IsExcludedByOtherProducts(COperationInfoBase& operation);
// Copies the operation's path and hash texts into the per-operation file
// list: false.
bool RecordOperationFile(COperationInfoBase& operation);

}  // namespace Vexo::Controller
