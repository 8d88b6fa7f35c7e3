// The data-control lines (record type 0x669): kind 300, one line per
// data-control file operation with the sub-kind that names the operation
// (201 to 207), limited per category and day and written once per distinct
// text; the kind-300 scan line of a file the marking step has just marked;
// and kind 301, one line per intercepted mail message that carries
// confidential data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;
struct DataControlRecord;

inline constexpr int32_t kLineKindDataControl = 300;
inline constexpr int32_t kLineKindDataControlMessage = 301;

// The details of a data-control record's detail text: six ';'-separated
// parts (text 1 to 3, value, flag B, flag C); any other count gives empty
// texts and zeros.
struct DataControlDetails {
  int32_t value = 0;
  uint8_t flagB = 0;
  uint8_t flagC = 0;
  std::u16string text1;
  std::u16string text2;
  std::u16string text3;
};
DataControlDetails ParseDataControlDetails(std::u16string_view detailText);
// The details of the operation's data-control record (empty without one).
DataControlDetails ReadDataControlDetails(COperationInfoBase& operation);

// What the lines read of a data-control record, which the record tables
// own: the category mask, the detail text, the pending change flags kept
// with the record in memory, and its changed mark (the record is written
// back to the agent's store when it leaves memory). The controller core
// installs its own; without one every record reads as empty.
class DataControlRecordAccess {
 public:
  virtual ~DataControlRecordAccess() = default;
  virtual uint64_t CategoryMask(DataControlRecord* /*record*/) { return 0; }
  virtual std::u16string DetailText(DataControlRecord* /*record*/) { return {}; }
  virtual uint32_t PendingChangeFlags(DataControlRecord* /*record*/) { return 0; }
  virtual void ClearPendingChangeFlags(DataControlRecord* /*record*/) {}
  virtual void MarkChanged(DataControlRecord* /*record*/) {}
};
// Installs `access` (null: none) and answers what it replaces.
DataControlRecordAccess* InstallDataControlRecordAccess(DataControlRecordAccess* access);
DataControlRecordAccess& TheDataControlRecordAccess();

// The sub-kind of a kind-300 line by operation type (0 for none; type 47's
// Office rule is WriteDataControlLine's).
int32_t DataControlSubKind(uint32_t operationType);

// The kind-300 line of a data-control operation; true when the sink
// accepted it. The record's pending change flags are consumed unless the
// line is over the quota or its watched extension has nothing to report.
bool WriteDataControlLine(COrlendaLog& log, COperationInfoBase& operation);
// The kind-300 line with sub-kind 201 of a file just marked.
bool WriteDataControlScanLine(COrlendaLog& log, COperationInfoBase& operation, std::u16string_view path);
// The kind-301 line of a mail message.
bool WriteDataControlMessageLine(COrlendaLog& log, COperationInfoBase& operation);

}  // namespace Vexo::Controller
