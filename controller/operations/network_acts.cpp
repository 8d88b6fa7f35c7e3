// The acts of network operations: sockets and listening ports feed the
// remote-login attack tracking with inbound remote-desktop sources, packet
// inspection matches take the look of a file detection (a pseudo path and
// substitute hashes), and connection traffic goes to the per-process network
// activity with the acting image's MD5.
#include <string>

#include "controller/events/closed_connection_record.h"
#include "controller/events/event_base.h"
#include "controller/events/event_firewall.h"
#include "controller/operations/act_services.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/report_act_support.h"
#include "controller/util/system/rdp_port.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

// Process key 4 never gets a process record resolved in these acts.
constexpr uint64_t kNetSystemProcessKey = 4;
constexpr uint32_t kNetDirectionInbound = 1;
// Addresses longer than this many characters are not recorded as remote-desktop sources.
constexpr size_t kNetLongestIpv4Text = 16;
constexpr uint32_t kNetDpifDiagnosedRule = 0x0294BDF8;
constexpr uint32_t kNetClassificationPacketMatch = 26;
constexpr uint32_t kNetPacketBlocked = 2;
// State given to the object file record of a packet match.
constexpr uint8_t kNetRecordStateReported = 4;
constexpr uint32_t kNetTraceDpifDiagnosed = 80;

// A row of the pseudo-file table; a detection id of 0 marks the row used for every id not listed
// before it.
struct NetPacketPseudoFile {
  uint32_t detectionId;  // 0: every other id
  PseudoFile file;
};

constexpr char16_t kNetEternalBlue[] = u"3|Malicious Network Packet_Worm.EterBlue";
constexpr char16_t kNetEternalBlueMd5[] = u"c950bcf1d3adbff9301369d5c08f1b7a";
constexpr char16_t kNetSnortWinreg[] = u"3|SNORT WINREG";

// Detection id -> pseudo file; the last row serves every other id.
constexpr NetPacketPseudoFile kNetPacketPseudoFiles[] = {
    {0x018AFB9F, {kNetEternalBlue, kNetEternalBlueMd5, u"", u""}},
    {0x017DE676, {kNetEternalBlue, kNetEternalBlueMd5, u"", u""}},
    {0x017DE678, {kNetEternalBlue, kNetEternalBlueMd5, u"", u""}},
    {0x019B42C7, {u"3|Malicious Network Packet.DCSync", u"7150ccdddfa3505040d69b08b690f394", u"", u""}},
    {0x018FFA2E, {u"3|Malicious Network Packet_Worm.BlueKeep", u"71c7d9349eebfc636d99dd6fe418ffc4", u"", u""}},
    {0x019B42C8, {u"3|Malicious Network Packet.DCShadow", u"4169b11be41e0eb080a0f40040eae1cb", u"", u""}},
    {0x01DB3269, {u"3|Malicious Network Packet_Worm.ZeroLogon", u"6a8b1a6a207bbad72d9f90aa7b1c76ed", u"", u""}},
    {0x02640533,
     {kNetSnortWinreg, u"62c465d62a346f538b53cb1c397f8d82",
      u"314941206fc618f7df832dc5eb6c11e6e3bdb0d5470c0bd806dcfc23f0824462",
      u"e797e652a459f060b51701353675cc3dbc5d07535239ccff6ef792a8011b6441"}},
    {0x0264058B,
     {kNetSnortWinreg, u"62c465d62a346f538b53cb1c397f8d82",
      u"314941206fc618f7df832dc5eb6c11e6e3bdb0d5470c0bd806dcfc23f0824462",
      u"e797e652a459f060b51701353675cc3dbc5d07535239ccff6ef792a8011b6441"}},
    {0x0264059A,
     {u"3|Proxy Tunneling", u"5fa10ba79646b398b99d60ea5937a5fa",
      u"7561d11e41a205877a4c41cb7148419b184a3ee3970c0806440e531fb3ec3940",
      u"9ce87d113070a6b16aa740991f3f7aab3ff5c3254dbafa5bbca8dc9511e49db0"}},
    {0,
     {u"3|SNORT DEFAULT RULE", u"e430d36b9d757d1fa602ce0ff771afb8",
      u"58a63098d8003d81a5432c4e5e9c727e2e2d0a40179bc568bb6f472b4940df93",
      u"31f06db585d54b682decf77846c20918c07422e42a6e2e431783ceb393bf855e"}},
};

// Rows are scanned in order and the last row has id 0, so the loop returns it for any unlisted id;
// for example, 0x0264059A gets the proxy tunnelling row and 0x12345678 the default row.
const PseudoFile& NetPacketPseudoFileOf(uint32_t detectionId) {
  for (const NetPacketPseudoFile& row : kNetPacketPseudoFiles) {
    if (row.detectionId == detectionId || row.detectionId == 0) return row.file;
  }
  return std::end(kNetPacketPseudoFiles)[-1].file;
}

// True for an empty text or one made only of '0' characters; for example, "000" is true and "0a"
// is false.
bool NetIsEmptyOrZeros(std::u16string_view text) { return text.find_first_not_of(u'0') == std::u16string_view::npos; }

bool NetIsEmptyPath(std::u16string_view path) { return path.empty() || path == u"0|EMPTY" || path == u"0|"; }

}  // namespace

// Resolves the process record for keys other than 0 and 4, then feeds the network-attack tracker
// for every kind except packet matches. The returned status is the record's, or 0 when none was
// resolved.
uint32_t ActSocket(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  uint32_t status = 0;
  const uint64_t processKey = event->GetProcessKey();
  if (processKey != 0 && processKey != kNetSystemProcessKey) status = operation.ResolveProcessRecord();
  if (operation.GetKind() == kOperationTypeDpifMatch) return status;

  const std::u16string address = operation.GetBehaviourAddress();
  NetworkAttackTrackerPort* tracker = TheActServices().NetworkAttackTracker();
  // Nothing is tracked when there is no tracker, when its mode is 0, or when the behaviour port is
  // not the remote-desktop port; allowed sources are skipped next.
  if (tracker == nullptr || tracker->Mode() == 0 || operation.GetBehaviourPort() != GetRdpPortNumber()) return status;
  if (tracker->IsAllowedSource(address)) return status;
  // Only inbound connections from non-local addresses are recorded, keyed by the address's path
  // hash and stamped with the current Unix seconds.
  if (event->GetDirection() == kNetDirectionInbound && !IsLocalNetworkAddress(address) &&
      address.size() <= kNetLongestIpv4Text) {
    tracker->RecordSessionSource(HashPathKey(address), ActUnixSeconds(), address);
  }
  return status;
}

// Turns a packet match into a file-like detection: classification 26, log action 1 when the net
// action is blocked (2) and 0 otherwise, sub code -1, and the record log state taken. An id of 0
// answers nothing to do.
uint32_t FillDpifMatch(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  const uint32_t id = event != nullptr ? event->GetDetectionId() : 0;
  // The event cannot be null here, since a nonzero id comes only from an event.
  if (id == kNetDpifDiagnosedRule) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kNetTraceDpifDiagnosed,
                             "packet match of rule {} by process {}", Os::Hex(id), event->GetProcessKey());
  }
  if (id == 0) return kOperationNotHandled;
  operation.SetDetection(id, kNetClassificationPacketMatch);
  operation.SetLogAction(operation.GetNetAction() == kNetPacketBlocked ? 1 : 0);
  TakeRecordLogState(operation);
  if (FileRecord* object = operation.GetObjectRecord()) {
    TheOperationServices().SetFileRecordState(object, kNetRecordStateReported);
  }
  operation.SetLogSubCode(-1);

  const PseudoFile& pseudo = NetPacketPseudoFileOf(id);
  std::u16string md5(pseudo.md5);
  std::u16string blake2s(pseudo.blake2s);
  std::u16string path(pseudo.path);
  // What the feature does not give comes from the acting process.
  if (NetIsEmptyOrZeros(md5)) {
    const std::u16string_view processMd5 = operation.GetProcessMd5Text();
    if (!NetIsEmptyOrZeros(processMd5)) md5 = processMd5;
  }
  if (NetIsEmptyOrZeros(blake2s)) {
    FileRecord* image = operation.GetProcessRecord();
    blake2s =
        image != nullptr ? Sha256ToHexW(TheOperationServices().FileRecordBlake2(image)) : std::u16string(64, u'0');
  }
  if (NetIsEmptyPath(path)) {
    const std::u16string processPath = operation.GetCanonicalProcessPath(false);
    // A process path that is itself empty leaves the table's path in place.
    if (!NetIsEmptyPath(processPath)) path = processPath;
  }
  operation.SetObjectHashTexts(md5, blake2s, pseudo.sha256);
  operation.SetCanonicalObjectPath(path);
  return 0;
}

// Process key 0 is resolved here, unlike in ActSocket; only key 4 is skipped.
uint32_t ActConnectionTraffic(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  uint32_t status = 0;
  if (event->GetProcessKey() != kNetSystemProcessKey) status = operation.ResolveProcessRecord();
  // Only firewall events carry a closed-connection entry; any other event returns the record
  // status without adding traffic.
  auto* firewall = dynamic_cast<CEventFirewall*>(event);
  ClosedConnectionRecord* entry = firewall != nullptr ? firewall->MutableClosedConnection() : nullptr;
  if (entry == nullptr) return status;
  // The entry gets the image MD5 only when the process record resolved; it is passed to the
  // network activity either way.
  if (OperationSucceeded(status)) entry->imageMd5 = operation.GetProcessMd5Text();
  if (NetworkActivityPort* activity = TheActServices().NetworkActivity()) activity->AddConnectionTraffic(*entry, 0);
  return status;
}

}  // namespace Vexo::Controller
