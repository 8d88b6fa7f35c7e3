// The network-attack tracker's stored intrusion line: the middle part of the
// first blocked-account application-control line of a block period (its
// fields 2 to 32, each preceded by ';'), kept while the period lasts and
// written again as a minimal kind-99 line by the tracker's hourly pass, so
// that the intrusion stays visible in the log until the block is lifted.
//
// The tracker owns the stored line and installs it while it exists; the
// application-control writer stores into it and the hourly pass sends it,
// each on its own thread, under the line's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COrlendaLog;

inline constexpr uint32_t kStoredIntrusionRecordType = 0x666;

class StoredIntrusionLine {
 public:
  // Stores `middle` with record type 0x666 and sets the stored flag, unless
  // a line is stored already: only the first line of a period is kept (the
  // test and the store are one step, so two writers never append twice).
  // True when `middle` was stored now.
  bool StoreFirst(std::string_view middle);
  // The stored text and its record type; false when nothing is stored.
  bool Read(std::string& text, uint32_t& recordType) const;
  bool IsStored() const;
  // Clears the stored flag and empties the text (a block lifted, a reset).
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::string m_text;
  uint32_t m_recordType = 0;
  bool m_stored = false;
};

// The tracker's stored line while the tracker exists (null: no tracker). A
// caller holds its own reference, so the line outlives a tracker destroyed
// meanwhile.
std::shared_ptr<StoredIntrusionLine> TheStoredIntrusionLine();
void InstallStoredIntrusionLine(std::shared_ptr<StoredIntrusionLine> line);

// Store mode (`store` true and `middle` given): stores the middle part in the
// tracker's line when it holds none; answers false (also without a tracker).
// Flush mode (anything else): writes the stored line again as a kind-99 line
// ("99;", the log time, the stored text, the event time, the time-source code
// and twenty fixed fields) straight to the log object's hand-over, neither
// filtered nor validated, with event id 0; false without a tracker or stored
// line, else whether the sink took it. The line stays stored.
bool WriteMinimalProcessLine(COrlendaLog& log, const std::string* middle, bool store);

}  // namespace Vexo::Controller
