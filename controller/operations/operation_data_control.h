// The data-control (confidential information) operations: operations on
// files that may hold confidential information (kinds 47 to 51). They are
// the operations kept in the pending-operations file across a restart.
#pragma once

#include "controller/operations/operation_info.h"

namespace Vexo::Controller {

class COperationInfoDataControl : public COperationInfoBase {
 public:
  COperationInfoDataControl(uint64_t eventId, bool active, bool scopeFlag)
      : COperationInfoBase(eventId, active, scopeFlag) {}
  // An empty operation to read a kept record into.
  COperationInfoDataControl() : COperationInfoBase(0, false, true) {}

  // Kind 48's fill, and the precondition of the other fills: the
  // data-control manager is there and discovery is on.
  uint32_t FillCloseReadAllIc() override;
  uint32_t FillCloseModifiedIc() override;
  uint32_t FillIcOpened() override;
  uint32_t FillIcDeleted() override;
  // Which data-control queue the operation goes to: true for the cached one
  // (the record holds every analysis the switches ask for).
  bool IsCachedAnalysis() override;
  // The extension of `path` in the manager's lists: items 0x01012026 or
  // 0x0101202A (host analysis), 0x01012041 (path service), 0x01012026.
  bool IsHostAnalysisExtension(std::u16string_view path) override;
  bool IsPathServiceExtension(std::u16string_view path) override;
  bool IsPrimaryExtension(std::u16string_view path) override;
  bool IsPersistable() override { return true; }
  // Makes the behaviour-monitoring event the record's event is read into,
  // then reads the record.
  uint32_t Deserialize(EventReadStream& stream) override;

  // The data-control record of `path` into the operation (made unless
  // `existingOnly`), with whether it holds confidential information (mask
  // 0x03200000 of its high flag half) and a positive second analysis
  // (0x00400000); the outs are written only when the lookup succeeds.
  uint32_t FindDataControlInfo(std::u16string_view path, bool* hasConfidential, bool* secondAnalysis,
                               uint8_t existingOnly);

 private:
  // Clears mask 0x04400000 of the record's high flag half (the file changed
  // and is analysed again).
  void ForgetAnalysis();
};

// The high half of a data-control record's flag word.
inline constexpr uint32_t kDataControlMatchedId = 0x00200000;
inline constexpr uint32_t kDataControlSecondAnalysis = 0x00400000;
inline constexpr uint32_t kDataControlConfidential = 0x01000000;
inline constexpr uint32_t kDataControlMarked = 0x02000000;
inline constexpr uint32_t kDataControlDiscoveryDone = 0x04000000;
inline constexpr uint32_t kDataControlHasConfidentialMask = 0x03200000;
inline constexpr uint32_t kDataControlAnalysisMask = 0x04400000;

}  // namespace Vexo::Controller
