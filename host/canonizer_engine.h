// The host's path canonizer engine, scriptable per path. Without a script it
// passes texts through: the canonical text of a path is the path as given
// and the path behind a text is the text; it knows no tokens and no
// folders, and its state is 0. Every call is recorded in the shared call log
// ("PathCanonizer::<operation>", the path or text as the name, numeric
// arguments in order) and, with all its arguments, in the engine's own list;
// with the log's recording off, in neither. While the log records, the
// engine also counts the text objects it hands out that are still alive, so
// that tests can check that callers release them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/path_canonizer.h"

namespace Vexo::Host {

// One call with every argument.
struct CanonizerEngineCall {
  std::string operation{};  // "Canonicalize", "CanonicalizeForProcess", ...
  std::u16string path{};    // the path or text; empty when the call has none
  std::u16string user{};
  uintptr_t token = 0;
  uint32_t processKeyLow = 0;
  uint32_t processKeyHigh = 0;
  bool nullPath = false;  // the path pointer was null
};

class CanonizerEngine final : public Vexo::VexoObject<CanonizerEngine, PathCanonizer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<PathCanonizer>>;

  static VexoPtr<CanonizerEngine> Create(std::shared_ptr<CallLog> log);

  CanonizerText* Canonicalize(const char16_t* path, Vexo::Os::HANDLE token) override;
  CanonizerText* CanonicalizeForProcess(const char16_t* path, Vexo::Os::HANDLE token, const char16_t* user,
                                        uint32_t processKeyLow, uint32_t processKeyHigh) override;
  CanonizerText* Decanonicalize(const char16_t* user, const char16_t* text) override;
  Vexo::Os::HANDLE GetUserToken(const char16_t* user) override;
  CanonizerText* GetOutlookSecureTempFolders(const char16_t* user) override;
  uint32_t QueryState() override;

  // Scripts. A path's answer (both canonicalizations) is the text given, or
  // null for nullopt; the same for the path behind a text.
  void AnswerPath(std::u16string path, std::optional<std::u16string> answer);
  void AnswerText(std::u16string text, std::optional<std::u16string> answer);
  void SetUserToken(std::u16string user, Vexo::Os::HANDLE token);
  void SetOutlookFolders(std::u16string user, std::u16string barSeparated);
  void SetState(uint32_t state);

  std::vector<CanonizerEngineCall> Calls() const;
  // Text objects handed out while the call log recorded and not yet released.
  int32_t LiveTexts() const { return m_liveTexts->holders.load() - 1; }

  // The count of live texts, held by the engine and by each live text: the
  // last of them frees it, so texts may outlive the engine.
  struct LiveTextCount {
    std::atomic<int32_t> holders{1};  // the engine's hold
    void Hold() { holders.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
      if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
  };

 private:
  explicit CanonizerEngine(std::shared_ptr<CallLog> log);
  ~CanonizerEngine() override { m_liveTexts->Release(); }

  void Record(CanonizerEngineCall call, std::vector<int64_t> arguments);
  CanonizerText* Answer(const std::optional<std::u16string>& text);
  // The answer text for a path (scripted, or the path itself); null for a
  // null path or a path scripted to fail.
  CanonizerText* PathAnswer(const char16_t* path);
  // The count new texts join: null while the log's recording is off.
  LiveTextCount* CountedTexts() const { return m_log->Recording() ? m_liveTexts : nullptr; }

  std::shared_ptr<CallLog> m_log;
  LiveTextCount* m_liveTexts;
  mutable std::mutex m_mutex;
  std::map<std::u16string, std::optional<std::u16string>, std::less<>> m_pathAnswers;
  std::atomic<bool> m_pathsScripted{false};  // a path answer was scripted: look them up
  std::map<std::u16string, std::optional<std::u16string>> m_textAnswers;
  std::map<std::u16string, Vexo::Os::HANDLE, std::less<>> m_tokens;
  std::map<std::u16string, std::u16string> m_outlookFolders;
  uint32_t m_state = 0;
  std::vector<CanonizerEngineCall> m_calls;
};

}  // namespace Vexo::Host
