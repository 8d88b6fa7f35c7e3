/*
 * Provides the default DataControlPort and the switch that installs a replacement. Each default
 * method ignores its arguments, traces that no service is installed and returns the neutral value
 * of its type. InstallDataControlPort swaps an atomic pointer, and TheDataControlPort answers the
 * installed object or, when none is set, a static default.
 */
#include "controller/operations/data_control_port.h"

#include <atomic>

#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {
namespace {

// This object is answered whenever the installed pointer is null.
DataControlPort g_defaultDataControlPort;
// Null means the defaults; the pointer is atomic, so installation and lookup from different
// threads need no lock.
std::atomic<DataControlPort*> g_installedDataControlPort{nullptr};

}  // namespace

// The record argument is ignored, so a null record behaves the same as any other.
uint32_t DataControlPort::SecondFlags(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("DataControlPort::SecondFlags");
  return 0;
}
void DataControlPort::SetSecondFlags(DataControlRecord* /*record*/, uint32_t /*flags*/) {
  TraceNoServiceInstalled("DataControlPort::SetSecondFlags");
}
uint64_t DataControlPort::MatchedId(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("DataControlPort::MatchedId");
  return 0;
}
void DataControlPort::SetMatchedId(DataControlRecord* /*record*/, uint64_t /*id*/) {
  TraceNoServiceInstalled("DataControlPort::SetMatchedId");
}
std::u16string DataControlPort::Text(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("DataControlPort::Text");
  return {};
}
void DataControlPort::SetText(DataControlRecord* /*record*/, std::u16string_view /*text*/) {
  TraceNoServiceInstalled("DataControlPort::SetText");
}
void DataControlPort::SetModified(DataControlRecord* /*record*/, bool /*modified*/) {
  TraceNoServiceInstalled("DataControlPort::SetModified");
}
uint8_t DataControlPort::SecondAnalysisByte(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("DataControlPort::SecondAnalysisByte");
  return 0;
}
void DataControlPort::SetSecondAnalysisByte(DataControlRecord* /*record*/, uint8_t /*value*/) {
  TraceNoServiceInstalled("DataControlPort::SetSecondAnalysisByte");
}
std::vector<uint8_t> DataControlPort::Block(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("DataControlPort::Block");
  return {};
}
void DataControlPort::SetBlock(DataControlRecord* /*record*/, std::span<const uint8_t> /*block*/) {
  TraceNoServiceInstalled("DataControlPort::SetBlock");
}
bool DataControlPort::WriteDataControlLine(COperationInfoBase& /*operation*/) {
  TraceNoServiceInstalled("DataControlPort::WriteDataControlLine");
  return false;
}
bool DataControlPort::WriteDataControlScanLine(COperationInfoBase& /*operation*/, std::u16string_view /*path*/) {
  TraceNoServiceInstalled("DataControlPort::WriteDataControlScanLine");
  return false;
}
bool DataControlPort::WriteDataControlMessageLine(COperationInfoBase& /*operation*/) {
  TraceNoServiceInstalled("DataControlPort::WriteDataControlMessageLine");
  return false;
}
void DataControlPort::AgentCheckPath(std::u16string_view /*path*/) {
  TraceNoServiceInstalled("DataControlPort::AgentCheckPath");
}

// exchange answers the previous port in the same step, so a caller can reinstall it later; passing
// null returns lookups to the defaults.
DataControlPort* InstallDataControlPort(DataControlPort* port) { return g_installedDataControlPort.exchange(port); }

// The pointer is loaded on each call, so a reference obtained before a new install keeps pointing
// at the earlier port.
DataControlPort& TheDataControlPort() {
  DataControlPort* port = g_installedDataControlPort.load();
  return port != nullptr ? *port : g_defaultDataControlPort;
}

}  // namespace Vexo::Controller
