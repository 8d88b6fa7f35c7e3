/*
 * Keeps one shared StoredIntrusionLine behind a global pointer and replays its text as a kind-99
 * line. The tracker installs the object, and WriteMinimalProcessLine in store mode keeps the first
 * middle part in it. Later flush calls read the same text under the object's lock, frame it with
 * the current times and twenty fixed fields, and send it without clearing it.
 */
#include "controller/log/stored_intrusion_line.h"

#include <utility>

#include "controller/log/log_object.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {
namespace {

// Guarded by a plain lock: the library's atomic shared pointer is not seen
// through by the thread checker.
std::mutex g_storedIntrusionLineLock;
std::shared_ptr<StoredIntrusionLine> g_storedIntrusionLine;

// The tail after the time-source code of the minimal kind-99 line.
constexpr const char* kStoredIntrusionTail[] = {"0", "", "", "0", "", "0", "0", "1", "0", "",
                                                "",  "", "", "",  "", "0", "0", "0", "",  ""};

}  // namespace

bool StoredIntrusionLine::StoreFirst(std::string_view middle) {
  std::lock_guard hold(m_lock);
  if (m_stored) return false;
  m_text.append(middle);
  m_recordType = kStoredIntrusionRecordType;
  m_stored = true;
  return true;
}

bool StoredIntrusionLine::Read(std::string& text, uint32_t& recordType) const {
  std::lock_guard hold(m_lock);
  // Read tests the text, not the flag: after an empty middle is stored IsStored answers true while
  // Read answers false, so a flush writes nothing.
  if (m_text.empty()) return false;
  text = m_text;
  recordType = m_recordType;
  return true;
}

bool StoredIntrusionLine::IsStored() const {
  std::lock_guard hold(m_lock);
  return m_stored;
}

void StoredIntrusionLine::Clear() {
  std::lock_guard hold(m_lock);
  m_stored = false;
  m_text.clear();
}

std::shared_ptr<StoredIntrusionLine> TheStoredIntrusionLine() {
  std::lock_guard hold(g_storedIntrusionLineLock);
  return g_storedIntrusionLine;
}

void InstallStoredIntrusionLine(std::shared_ptr<StoredIntrusionLine> line) {
  // previous is declared before the lock guard so it is destroyed after the guard: the replaced
  // line's reference is dropped only once g_storedIntrusionLineLock is released.
  std::shared_ptr<StoredIntrusionLine> previous;
  std::lock_guard hold(g_storedIntrusionLineLock);
  previous = std::exchange(g_storedIntrusionLine, std::move(line));
}

bool WriteMinimalProcessLine(COrlendaLog& log, const std::string* middle, bool store) {
  const std::shared_ptr<StoredIntrusionLine> stored = TheStoredIntrusionLine();
  if (store && middle != nullptr) {
    if (stored != nullptr) stored->StoreFirst(*middle);
    // Store mode always answers false, whether a line was kept, already held or there is no
    // tracker.
    return false;
  }
  std::string text;
  uint32_t recordType = 0;
  if (stored == nullptr || !stored->Read(text, recordType)) return false;
  std::string logTime;
  std::string eventTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, eventTime, LogConfigService().get());
  // The stored text begins with its own ';', so a log time "T" and a stored ";a;b" give
  // "99;T;a;b;" followed by the event time and the code.
  std::string line = "99;" + logTime + text + ";" + eventTime + ";" + std::to_string(code);
  for (const char* field : kStoredIntrusionTail) {
    line += ';';
    line += field;
  }
  // The source flag is code == 1 and the event id is 0; the stored text is left in place for the
  // next pass.
  return log.SendLine(recordType, line, code == 1, 0);
}

}  // namespace Vexo::Controller
