// The verdict fields of an operation and the rules by which each setter may
// replace a value already set, and the accessors of the state and flag words
// of the records linked to the operation.
#include <algorithm>

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {
namespace {

// Codes that never replace a detection code already set.
constexpr uint32_t kKeptAgainstCodes[] = {
    0x3B9AC9F7, 0x0124D337, 0x0124D338, 0x0124D339, 0x012A5C15, 0x012A5C16, 0x012A5C17, 0x0137F1B4, 0x018F4CB7,
    0x012A6061, 0x012A64AD, 0x012A64AE, 0x012A5C77, 0x01427001, 0x018F4C85, 0x01DB3E0F, 0x018FB4C9, 0x01DD75B3,
    0x01E9C45E, 0x02184E9E, 0x02196A75, 0x0294234B, 0x02960478, 0x02961B46, 0x0190E884, 0x019F28F2, 0x018F4C82,
    0x018F4C83, 0x0190E87C, 0x01A255E1, 0x01D706F7, 0x01D70199, 0x01EE7A09, 0x01F065A6,
};
// The count is checked at compile time, so adding or removing a code without updating it stops the
// build.
static_assert(std::size(kKeptAgainstCodes) == 34);

// Codes that do not replace one either, tested after the MITRE tag.
constexpr uint32_t kLateKeptAgainstCodes[] = {0x012A6D45, 0x0190E87E, 0x0190E87F, 0x01945181};

bool Contains(std::span<const uint32_t> codes, uint32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

void TraceKept(uint32_t current, uint32_t offered) {
  OperationTrace().Message(kOperationTraceVerdict, Os::kTraceLevelVerbose, kOperationTraceDetectionKept,
                           "detection code {} kept, {} not taken", Os::Hex(current), Os::Hex(offered));
}

}  // namespace

// Always takes the new value; a trace is written only when a different, nonzero classification is
// overwritten, so a first set or a repeat of the same value is silent.
void COperationInfoBase::SetClassification(uint32_t code) {
  if (m_classification != 0 && m_classification != code) {
    OperationTrace().Message(kOperationTraceVerdict, Os::kTraceLevelVerbose, kOperationTraceClassification,
                             "classification {} replaced by {}", m_classification, code);
  }
  m_classification = code;
}

void COperationInfoBase::SetReasonCode(uint32_t code) {
  if (m_reasonCode != 0 && m_reasonCode != code) {
    OperationTrace().Message(kOperationTraceVerdict, Os::kTraceLevelVerbose, kOperationTraceReasonCode,
                             "reason code {} replaced by {}", Os::Hex(m_reasonCode), Os::Hex(code));
  }
  m_reasonCode = code;
}

// A zero current code takes any offered code without the list tests. Once a code is set, an
// offered code found in either list is rejected, and so is every offered code while the event
// carries the injection MITRE tag; any other code replaces it.
void COperationInfoBase::SetDetectionCode(uint32_t code) {
  if (m_detectionCode == 0) {
    m_detectionCode = code;
    return;
  }
  // The MITRE test looks at the event, not at the offered code, so while the tag holds no later
  // code replaces the one set.
  if (Contains(kKeptAgainstCodes, code) || (m_event != nullptr && m_event->IsInjectionMitre()) ||
      Contains(kLateKeptAgainstCodes, code)) {
    TraceKept(m_detectionCode, code);
    return;
  }
  OperationTrace().Message(kOperationTraceVerdict, Os::kTraceLevelVerbose, kOperationTraceDetectionReplaced,
                           "detection code {} replaced by {}", Os::Hex(m_detectionCode), Os::Hex(code));
  m_detectionCode = code;
}

// The classification is set first and without condition, so it changes even when the detection
// code is kept.
void COperationInfoBase::SetDetection(uint32_t detectionCode, uint32_t classification) {
  SetClassification(classification);
  SetDetectionCode(detectionCode);
}

// -1 is never stored, and 0 is stored only over -1. For example, with 5 set, an offered 0 leaves
// 5, an offered 7 gives 7, and an offered -1 leaves 5.
void COperationInfoBase::SetExtraCode(int32_t code) {
  if (code == -1) return;
  if (code == 0 && m_extraCode != -1) return;
  m_extraCode = code;
}

// A nonzero override wins; otherwise the own record's state, then the object record's, and 0 when
// neither is linked.
uint8_t COperationInfoBase::GetRecordState() {
  if (m_stateOverride != 0) return m_stateOverride;
  OperationServices& services = TheOperationServices();
  if (FileRecord* own = OwnedRecord(); own != nullptr) return services.FileRecordState(own);
  if (m_objectRecord != nullptr) return services.FileRecordState(m_objectRecord);
  return 0;
}

// All sixteen bytes are zero when no object record is linked.
std::array<uint8_t, 16> COperationInfoBase::GetFileKey() {
  if (m_objectRecord == nullptr) return {};
  return TheOperationServices().FileRecordKey(m_objectRecord);
}

// The base flags come from the first linked record in the order object, first path, data control;
// the own record's flags are OR'd over them.
uint64_t COperationInfoBase::GetRecordFlags() {
  OperationServices& services = TheOperationServices();
  uint64_t flags = 0;
  if (m_objectRecord != nullptr) {
    flags = services.FileRecordFlags(m_objectRecord);
  } else if (m_pathRecords[0] != nullptr) {
    flags = services.PathRecordFlags(m_pathRecords[0]);
  } else if (m_dataControlRecord != nullptr) {
    flags = services.DataControlRecordFlags(m_dataControlRecord);
  }
  if (FileRecord* own = OwnedRecord(); own != nullptr) flags |= services.FileRecordFlags(own);
  return flags;
}

// The halves form one 64-bit mask: maskHigh 1 and maskLow 0x10 give 0x100000010. Nothing is set
// without an object record.
void COperationInfoBase::SetFileRecordFlags(uint32_t maskLow, uint32_t maskHigh) {
  if (m_objectRecord == nullptr) return;
  TheOperationServices().SetFileRecordFlagBits(m_objectRecord, (static_cast<uint64_t>(maskHigh) << 32) | maskLow);
}

// The same mask is built here, but set on the process record through the file-record setter.
void COperationInfoBase::SetProcessRecordFlags(uint32_t maskLow, uint32_t maskHigh) {
  if (m_processRecord == nullptr) return;
  TheOperationServices().SetFileRecordFlagBits(m_processRecord, (static_cast<uint64_t>(maskHigh) << 32) | maskLow);
}

// The own record's MD5 is consulted when it stands for the object. A known script host, matched by
// path or by MD5, leaves everything unchanged; otherwise field 7 is written only when it is not
// already 1, and the found mark is cleared.
void COperationInfoBase::MarkUnclassifiedFile() {
  if (m_objectRecord == nullptr) return;
  OperationServices& services = TheOperationServices();
  FileRecord* consulted = m_objectRecord;
  if (m_ownRecord != nullptr && OwnRecordStandsForObject(*this)) consulted = m_ownRecord;
  const bool known = services.IsBlockUnknownScriptHost(GetCanonicalPath()) ||
                     !LookupScriptHostByMd5(services.FileRecordMd5(consulted)).empty();
  if (known) return;
  if (services.FileRecordField7(m_objectRecord) != 1) services.SetFileRecordField7(m_objectRecord, 1);
  m_objectRecordFound = 0;
}

}  // namespace Vexo::Controller
