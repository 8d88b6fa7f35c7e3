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

uint32_t FillUrlDownload(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillUrlDownload");
  return kOperationNotHandled;
}

uint32_t ActUrlDownload(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActUrlDownload");
  return kOperationNotHandled;
}

uint32_t ActObjectRemoteWriter(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActObjectRemoteWriter");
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

uint32_t FillScriptModified(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("FillScriptModified");
  return kOperationNotHandled;
}

uint32_t ActInstallerPackage(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("ActInstallerPackage");
  return kOperationNotHandled;
}

}  // namespace Vexo::Controller
