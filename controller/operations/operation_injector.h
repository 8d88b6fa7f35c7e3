// The operation records of the behaviour object's own detections: the
// injection monitor's (COperationInfoInyector, agents from "03.20.00.0000")
// and the older anti-exploit monitor's (COperationInfoAntiExploit). Both take
// the notification's detection id, never write their file records back, and
// for a clipboard paste carry the last copy (the older monitor only a
// confidential one) and re-attribute the paste to the process that copied
// the data.
#pragma once

#include <cstdint>
#include <string_view>

#include "controller/operations/operation_info.h"

namespace Vexo::Controller {

// The detection id the anti-exploit code 0x200060 is taken with, and the
// heuristic-hook detection that is never taken.
inline constexpr uint32_t kAntiExploitCode = 0x200060;
inline constexpr uint32_t kAntiExploitCodeDetection = 0x012A6D45;
inline constexpr uint32_t kRefusedHeuristicHookDetection = 0x0124D338;

// "DetectionID" as a 4-byte number; 0 when it cannot be read so.
uint32_t ReadDetectionIdValue(HostNotification* notification);

// The process-wide clipboard state of the last copy: true with its source
// and record text when a copy is held (and, with `confidentialOnly`, when
// that copy held confidential information); false otherwise, and the paste
// is dropped.
bool TakeHeldClipboardCopy(OperationClipboardCopy& copy, bool confidentialOnly);

// What the two classes share: the own data-control record of an acted-on
// paste, freed with the operation.
class COperationInfoDetectionBase : public COperationInfoBase {
 public:
  COperationInfoDetectionBase(uint64_t eventId, bool active, bool scopeFlag)
      : COperationInfoBase(eventId, active, scopeFlag) {}
  ~COperationInfoDetectionBase() override;

  uint32_t FillClipboardPaste() override;
  uint32_t ActClipboardPaste() override;

 protected:
  // Init's shared front: the code and detection tests and the event.
  uint32_t CreateDetectionEvent(HostNotification* notification, uint32_t code);
  // The record text's room in the own data-control record.
  virtual size_t RecordTextUnits() const = 0;
  // Whether a paste follows only a copy that held confidential information.
  virtual bool PastesOnlyConfidentialCopies() const = 0;

 private:
  DataControlRecord* m_ownDataControlRecord = nullptr;
};

class COperationInfoInyector final : public COperationInfoDetectionBase {
 public:
  COperationInfoInyector(uint64_t eventId, bool active, bool scopeFlag)
      : COperationInfoDetectionBase(eventId, active, scopeFlag) {}

  uint32_t Init(HostNotification* notification, uint32_t code) override;

 protected:
  size_t RecordTextUnits() const override { return 99; }
  bool PastesOnlyConfidentialCopies() const override { return false; }
};

class COperationInfoAntiExploit final : public COperationInfoDetectionBase {
 public:
  COperationInfoAntiExploit(uint64_t eventId, bool active, bool scopeFlag)
      : COperationInfoDetectionBase(eventId, active, scopeFlag) {}

  uint32_t Init(HostNotification* notification, uint32_t code) override;

 protected:
  size_t RecordTextUnits() const override { return 100; }
  bool PastesOnlyConfidentialCopies() const override { return true; }
};

}  // namespace Vexo::Controller
