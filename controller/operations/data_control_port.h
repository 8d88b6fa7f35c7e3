// What the data-control operations reach beyond the operation record: the
// fields of a data-control record that the record tables own (the second
// flag word, the matched identifier, the text, the modified and
// second-analysis bytes and the attached confidential-information block),
// the data-control line writers of the behaviour log and the agent's path
// check.
//
// The controller core implements DataControlPort and installs it while it is
// initialised; until then (and in tests that install none) each default does
// nothing, answers the neutral value written beside it and says in a trace
// that no service is installed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

class COperationInfoBase;
struct DataControlRecord;

class DataControlPort {
 public:
  virtual ~DataControlPort() = default;

  // --- The record (null: the neutral value, nothing set) ---
  // The second 32-bit flag word (0); assigning it leaves the modified byte.
  virtual uint32_t SecondFlags(DataControlRecord* record);
  virtual void SetSecondFlags(DataControlRecord* record, uint32_t flags);
  // The 64-bit matched identifier (0); assigning it marks the record
  // modified.
  virtual uint64_t MatchedId(DataControlRecord* record);
  virtual void SetMatchedId(DataControlRecord* record, uint64_t id);
  // The text, at most 100 units (empty); assigning it marks the record
  // modified.
  virtual std::u16string Text(DataControlRecord* record);
  virtual void SetText(DataControlRecord* record, std::u16string_view text);
  virtual void SetModified(DataControlRecord* record, bool modified);
  // The byte after the modified byte: the last analysis was a positive
  // second analysis (0).
  virtual uint8_t SecondAnalysisByte(DataControlRecord* record);
  virtual void SetSecondAnalysisByte(DataControlRecord* record, uint8_t value);
  // A copy of the attached block (empty); an empty block removes it.
  virtual std::vector<uint8_t> Block(DataControlRecord* record);
  virtual void SetBlock(DataControlRecord* record, std::span<const uint8_t> block);

  // --- The behaviour log (false: nothing written) ---
  // The kind-300 line of the operation, its kind-300 scan line of a marked
  // file, and the kind-301 line of a mail message.
  virtual bool WriteDataControlLine(COperationInfoBase& operation);
  virtual bool WriteDataControlScanLine(COperationInfoBase& operation, std::u16string_view path);
  virtual bool WriteDataControlMessageLine(COperationInfoBase& operation);

  // --- The agent ---
  // Tells the agent's path interface that a path's data-control state went.
  virtual void AgentCheckPath(std::u16string_view path);
};

// Installs `port` (null: the defaults) and answers what it replaces. The
// installed object must outlive every operation that runs while it is.
DataControlPort* InstallDataControlPort(DataControlPort* port);
DataControlPort& TheDataControlPort();

}  // namespace Vexo::Controller
