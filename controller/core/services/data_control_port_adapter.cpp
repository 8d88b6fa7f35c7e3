/*
 * Implements the data-control operations' port over the data-control records of the record tables,
 * the log object's data-control line writers and the agent's path check. TheDataControlPortAdapter
 * returns one function-local adapter. The adapter reads and writes a record's mark flags, second
 * analysis byte, matched id and text in place, some directly in the record's byte image. Block and
 * short-name writes go through TrackedRecord. Every record accessor treats a null record as a
 * no-op or an empty or zero answer.
 */
#include "controller/core/services/data_control_port_adapter.h"

#include <mutex>

#include "controller/core/shared/agent_path_checks.h"
#include "controller/core/records/record_tables.h"
#include "controller/log/data_control_lines.h"
#include "controller/log/log_object.h"
#include "controller/operations/data_control_port.h"

namespace Vexo::Controller {
namespace {

class DataControlPortAdapter final : public DataControlPort {
 public:
  uint32_t SecondFlags(DataControlRecord* record) override { return record != nullptr ? record->markFlags : 0; }
  void SetSecondFlags(DataControlRecord* record, uint32_t flags) override {
    if (record != nullptr) record->markFlags = flags;
  }
  // The matched id is eight little-endian bytes at kDataControlMatchedOffset in the image; bytes
  // 01 02 00 00 00 00 00 00 give 0x0201.
  uint64_t MatchedId(DataControlRecord* record) override {
    if (record == nullptr) return 0;
    uint64_t id = 0;
    for (uint32_t index = 0; index < 8; ++index) {
      id |= uint64_t{record->image[kDataControlMatchedOffset + index]} << (8 * index);
    }
    return id;
  }
  void SetMatchedId(DataControlRecord* record, uint64_t id) override {
    if (record == nullptr) return;
    for (uint32_t index = 0; index < 8; ++index) {
      record->image[kDataControlMatchedOffset + index] = static_cast<uint8_t>(id >> (8 * index));
    }
    record->modified = 1;
  }
  // Decodes little-endian UTF-16 units from the text area up to the first zero unit. The bound
  // stops one unit short, so at most kDataControlTextUnits - 1 units come back even with no
  // terminator.
  std::u16string Text(DataControlRecord* record) override {
    std::u16string text;
    if (record == nullptr) return text;
    for (uint32_t index = 0; index + 1 < kDataControlTextUnits; ++index) {
      const uint32_t at = kDataControlTextOffset + 2 * index;
      const char16_t unit = static_cast<char16_t>(record->image[at] | (record->image[at + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }
  void SetText(DataControlRecord* record, std::u16string_view text) override {
    if (record != nullptr) TrackedRecord::SetShortName(*record, text);
  }
  void SetModified(DataControlRecord* record, bool modified) override {
    if (record != nullptr) record->modified = modified ? 1 : 0;
  }
  uint8_t SecondAnalysisByte(DataControlRecord* record) override { return record != nullptr ? record->secondByte : 0; }
  void SetSecondAnalysisByte(DataControlRecord* record, uint8_t value) override {
    if (record != nullptr) record->secondByte = value;
  }
  // The block is copied out under the record's block lock, so the caller gets a snapshot a
  // concurrent writer cannot change mid-copy.
  std::vector<uint8_t> Block(DataControlRecord* record) override {
    if (record == nullptr) return {};
    std::lock_guard hold(record->blockLock);
    return record->block;
  }
  void SetBlock(DataControlRecord* record, std::span<const uint8_t> block) override {
    if (record != nullptr) TrackedRecord::SetBuffer(*record, block);
  }
  bool WriteDataControlLine(COperationInfoBase& operation) override {
    COrlendaLog* log = TheLogObject();
    return log != nullptr && Controller::WriteDataControlLine(*log, operation);
  }
  bool WriteDataControlScanLine(COperationInfoBase& operation, std::u16string_view path) override {
    COrlendaLog* log = TheLogObject();
    return log != nullptr && Controller::WriteDataControlScanLine(*log, operation, path);
  }
  bool WriteDataControlMessageLine(COperationInfoBase& operation) override {
    COrlendaLog* log = TheLogObject();
    return log != nullptr && Controller::WriteDataControlMessageLine(*log, operation);
  }
  // The agent check takes a zero-terminated string, so the view is first copied into an owned
  // string.
  void AgentCheckPath(std::u16string_view path) override {
    const std::u16string text(path);
    Controller::AgentCheckPath(text.c_str());
  }
};

}  // namespace

DataControlPort& TheDataControlPortAdapter() {
  static DataControlPortAdapter port;
  return port;
}

}  // namespace Vexo::Controller
