// The main job's output: one JSON object per line on standard output, for
// what the components produced. Every line names its kind first, then where
// it was produced: "step" (the scenario step's number, from 1) or "phase"
// (the life-cycle export that produced it). The kinds:
//
//   {"kind":"export","phase":"CtrlInitialize","deliverable":"KVXIOAPLG","export":"CtrlInitialize","result":"0x00000000"}
//       an export the host called, with its 32-bit result (absent for exports
//       without one);
//   {"kind":"report","step":3,"deliverable":"KVXIOAPLG","event_id":3,"rule_id":"...","ioa_id":"...",
//    "process_ids":[2100],"event_ids":[3],"text":"{\"CommandLine\":...}"}
//       a detection report as the host's report sink received it ("text" is
//       the report's JSON exactly as sent);
//   {"kind":"response","step":3,"deliverable":"KVXIOAPLG","name":"Response","type":"u32","value":2}
//       a value a component wrote into the step's notification;
//   {"kind":"host_call","step":1,"deliverable":"KVXIOAPLG","call":"IConfigTransport::SetItem",...}
//       a host call that changes what the host holds or delivers
//       (configuration writes, subscriptions, consumers, the injector
//       configuration published or withdrawn); reads are left out;
//   {"kind":"config_change","step":5,"scope":0,"item":"0x01016002","listeners":1}
//       the host delivered a configuration change to that many listeners;
//   {"kind":"config_apply","step":5,"scope":0,"item":"0x04026004","result":"0x00000000"}
//       the host applied the changed item to the plug-in configurable that
//       owns it;
//   {"kind":"record","phase":"OnServiceInitEnd","deliverable":"KVANModOL","code":"0x04026002",
//    "source":"0x04026000","values":[{"name":"Type","type":"u32","value":1}]}
//       a record sent through the host's record service;
//   {"kind":"audit_policy","phase":"OnServiceInitEnd","deliverable":"KVANModOL",
//    "subcategory":"{0CCE9215-69AE-11D9-BED3-505054503030}","flags":3}
//       an audit-policy subcategory set on the simulated machine;
//   {"kind":"log","step":2,"deliverable":"KVXOLCtrl","record_type":"0x00000666","line":"1;0;..."}
//       a behaviour log line as the agent's log sink received it, with its
//       record type ("line" without its line end), in the order received.
//
// Lines produced while the host delivers a configuration change or moves the
// clock belong to no export and carry no "deliverable".
//
// Members appear in the order shown; numbers of ids and codes in hexadecimal
// text. The output depends only on the scenario and the components.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/call_log.h"
#include "host/config_service.h"
#include "host/notification_object.h"
#include "host/report_sink.h"
#include "platform/os/audit_policy.h"

namespace Vexo::Host {

// Where lines come from: a step (number from 1) or a life-cycle phase.
struct OutputPlace {
  size_t step = 0;         // 0: not a step
  std::string_view phase;  // the export's name when not a step
};

// "0x%08X".
std::string HexText32(uint32_t value);

class OutputWriter {
 public:
  explicit OutputWriter(std::ostream& out) : m_out(out) {}

  void Export(const OutputPlace& place, std::string_view deliverable, std::string_view exportName,
              std::optional<uint32_t> result);
  void Report(const OutputPlace& place, std::string_view deliverable, const DetectionReport& report);
  void Response(const OutputPlace& place, std::string_view deliverable, const NotificationObject::ValueWrite& write);
  void ConfigChange(const OutputPlace& place, int32_t scope, uint32_t item, size_t listeners);
  // The user's reply to an alert: whether an alert of the code waited for it.
  void AlertReply(const OutputPlace& place, uint32_t code, bool replied);
  // The host applied a changed item to the plug-in configurable that owns it.
  void ConfigApply(const OutputPlace& place, int32_t scope, uint32_t item, uint32_t result);
  // A record a component sent through the host's record service, with the
  // values it added, in order.
  void Record(const OutputPlace& place, std::string_view deliverable, const NotificationObject& record);
  // An audit-policy subcategory a component set on the simulated machine.
  void AuditPolicy(const OutputPlace& place, std::string_view deliverable, const Os::AuditPolicyEntry& entry);
  // A line the agent's log sink received.
  void LogLine(const OutputPlace& place, std::string_view deliverable, uint32_t recordType, std::string_view text);
  // Writes the call when it is one that matters (answers whether it did);
  // configuration writes show the value the store holds for the item.
  bool HostCallLine(const OutputPlace& place, std::string_view deliverable, const HostCall& call,
                    const ConfigService& config);

 private:
  std::ostream& m_out;
};

}  // namespace Vexo::Host
