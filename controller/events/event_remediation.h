// CEventRemediation: a remediation action that ran on the machine (for
// example a file clean-up ordered after a detection), with the action's
// parameters and one extended result per affected item.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/events/event_base.h"
#include "controller/util/common/named_values.h"

namespace Vexo::Controller {

struct RemediationActionParams {
  uint64_t processPuid = 0;
  std::array<uint8_t, 16> md5{};
  std::u16string path;
  std::array<uint8_t, kInfoDiscardRecordSize> infoDiscard{};  // the filter record, MD5 first
  std::u16string userName;
};

struct RemediationResultEntry {
  uint64_t processId = 0;
  std::u16string path;
  uint8_t result = 0;
  std::array<uint8_t, kInfoDiscardRecordSize> infoDiscard{};
};

class CEventRemediation : public CEventBase {
 public:
  CEventRemediation() = default;
  ~CEventRemediation() override = default;

  int32_t GetRemediationActionId() const override { return m_actionId; }
  uint32_t GetRemediationResult() const override { return m_result; }
  const RemediationActionParams* GetRemediationActionParams() const override { return &m_actionParams; }
  // The extended results, in the order of the host's list.
  const std::vector<RemediationResultEntry>& ExtendedResults() const { return m_extendedResults; }

  // The code is not consulted.
  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  int32_t m_actionId = -1;
  uint32_t m_result = 0;
  RemediationActionParams m_actionParams;
  std::vector<RemediationResultEntry> m_extendedResults;
};

std::unique_ptr<CEventBase> CreateEventRemediation(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
