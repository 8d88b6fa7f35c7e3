// The fill and act functions that other layers build, and the other steps
// of an operation's handling that they own. Each does nothing, says so in a
// trace and answers "nothing to do"; the layer that builds one moves it out
// of this file.
#include "controller/operations/kind_functions.h"

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {

uint32_t FillPeWritten(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillPeWritten");
  return kOperationNotHandled;
}

uint32_t ActPeDeleted(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActPeDeleted");
  return kOperationNotHandled;
}

uint32_t FillRename(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillRename");
  return kOperationNotHandled;
}

uint32_t FillCompoundCreated(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillCompoundCreated");
  return kOperationNotHandled;
}

uint32_t FillCompoundOpened(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillCompoundOpened");
  return kOperationNotHandled;
}

uint32_t ActAccessibilityDebugger(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActAccessibilityDebugger");
  return kOperationNotHandled;
}

uint32_t ActSoftwareInstalled(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActSoftwareInstalled");
  return kOperationNotHandled;
}

uint32_t ActSoftwareUninstalled(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActSoftwareUninstalled");
  return kOperationNotHandled;
}

uint32_t FillUrlDownload(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillUrlDownload");
  return kOperationNotHandled;
}

uint32_t ActUrlDownload(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActUrlDownload");
  return kOperationNotHandled;
}

uint32_t ActHostsFileModified(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActHostsFileModified");
  return kOperationNotHandled;
}

uint32_t ActSocket(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActSocket");
  return kOperationNotHandled;
}

uint32_t FillMonitoredFile(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillMonitoredFile");
  return kOperationNotHandled;
}

uint32_t ActMonitoredFile(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActMonitoredFile");
  return kOperationNotHandled;
}

uint32_t ActObjectRemoteWriter(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActObjectRemoteWriter");
  return kOperationNotHandled;
}

uint32_t ActRegistryMonitored(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActRegistryMonitored");
  return kOperationNotHandled;
}

uint32_t FillNoPeCreated(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillNoPeCreated");
  return kOperationNotHandled;
}

uint32_t FillNoPeRenamed(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillNoPeRenamed");
  return kOperationNotHandled;
}

uint32_t ActConnectionTraffic(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActConnectionTraffic");
  return kOperationNotHandled;
}

uint32_t FillDpifMatch(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillDpifMatch");
  return kOperationNotHandled;
}

uint32_t ActSessionLogins(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActSessionLogins");
  return kOperationNotHandled;
}

uint32_t FillScriptModified(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillScriptModified");
  return kOperationNotHandled;
}

uint32_t FillAutorunFile(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillAutorunFile");
  return kOperationNotHandled;
}

uint32_t FillAutorunFileModified(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillAutorunFileModified");
  return kOperationNotHandled;
}

uint32_t ActAutorunFile(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActAutorunFile");
  return kOperationNotHandled;
}

uint32_t ActAutorunKey(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActAutorunKey");
  return kOperationNotHandled;
}

uint32_t ActApplicationControl(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActApplicationControl");
  return kOperationNotHandled;
}

uint32_t FillFilesOutside(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillFilesOutside");
  return kOperationNotHandled;
}

uint32_t ActDnsTunneling(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActDnsTunneling");
  return kOperationNotHandled;
}

uint32_t FillAttackProduct(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillAttackProduct");
  return kOperationNotHandled;
}

uint32_t ActAttackProduct(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActAttackProduct");
  return kOperationNotHandled;
}

uint32_t ActInstallerPackage(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActInstallerPackage");
  return kOperationNotHandled;
}

uint32_t ActRemediation(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActRemediation");
  return kOperationNotHandled;
}

uint32_t ActVulnerableDriver(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActVulnerableDriver");
  return kOperationNotHandled;
}

uint32_t ActNetworkAccessReport(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActNetworkAccessReport");
  return kOperationNotHandled;
}

uint32_t FillBlockedUrl(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillBlockedUrl");
  return kOperationNotHandled;
}

uint32_t FillDecoyDetection(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillDecoyDetection");
  return kOperationNotHandled;
}

uint32_t ActDecoyDetection(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActDecoyDetection");
  return kOperationNotHandled;
}

uint32_t ActPacketDetection(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActPacketDetection");
  return kOperationNotHandled;
}

uint32_t ActMitreFileKinds(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActMitreFileKinds");
  return kOperationNotHandled;
}

void SubmitUnknownFile(COperationInfoBase& /*operation*/) { TraceNotBuilt("SubmitUnknownFile"); }

bool RecordOperationFile(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("RecordOperationFile");
  return false;
}

uint32_t WriteOperationRecord(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("WriteOperationRecord");
  return kOperationNotHandled;
}

uint32_t ReadOperationRecord(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ReadOperationRecord");
  return kOperationNotHandled;
}

}  // namespace Vexo::Controller
