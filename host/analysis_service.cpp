/*
 * Stands in for the host's analysis service. CreateRequest hands out a Request that records each
 * setter into the service's call log and remembers the text of item 10. On Submit, the request
 * starts one thread that waits as that text's script times it and then passes a HostAnalysisAnswer
 * to the behaviour. The script is looked up when Submit runs, so item 10 must be set before it.
 * Cancel only wakes the waiting thread, and GetState reports 0 before Submit, 1 while the thread
 * runs and 4 once it is done.
 */
#include "host/analysis_service.h"

#include <condition_variable>
#include <thread>

#include "host/scripted_answers.h"

namespace Vexo::Host {

namespace {

constexpr uint32_t kStateRunning = 1;
constexpr uint32_t kStateFinished = 4;

// One request: it answers on its own thread once submitted.
class Request final : public Vexo::VexoObject<Request, HostAnalysisRequest> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  Request(VexoPtr<AnalysisService> service, IAnalysisBehaviour* behaviour)
      : m_service(std::move(service)), m_behaviour(behaviour) {}

  void SetFlags(uint32_t flags) override { Record("SetFlags", {flags}); }
  void SetTextItem(uint32_t item, const char16_t* text) override {
    const std::u16string value = text != nullptr ? text : u"";
    Record("SetTextItem", {item}, value);
    // Only item 10 names the path that Submit looks the script up by; a later SetTextItem(10)
    // replaces it, but it has effect only before Submit.
    if (item == 10) m_path = value;
  }
  void SetUserToken(uint32_t token) override { Record("SetUserToken", {token}); }
  void SetAnalysisKind(VexoIID kind, uint32_t argument) override {
    Record("SetAnalysisKind", {argument}, IdHexText(kind));
  }
  void SetPriority(uint32_t priority) override { Record("SetPriority", {priority}); }

  bool Submit(IVexoInterface*) override {
    Record("Submit", {});
    std::lock_guard lock(m_mutex);
    // A request answers once: the thread is never joined before the destructor, so a second Submit
    // finds it joinable and fails.
    if (m_thread.joinable()) return false;
    m_state = kStateRunning;
    // The script is copied now, under the service's lock, so scripting the path later does not
    // change this request; the thread captures this, so it must end before the members go away.
    m_thread = std::thread([this, script = m_service->ScriptOf(m_path)] { Answer(script); });
    return true;
  }
  bool Cancel() override {
    Record("Cancel", {});
    std::lock_guard lock(m_mutex);
    // This has effect only while the thread is still waiting; once the wait has passed, the answer
    // is delivered anyway and Cancel still returns true.
    m_cancelled = true;
    m_changed.notify_all();
    return true;
  }
  bool GetState(uint32_t* state) override {
    std::lock_guard lock(m_mutex);
    if (state != nullptr) *state = m_state;
    return true;
  }

 private:
  ~Request() override { RaiseAndJoin(m_mutex, m_changed, m_cancelled, m_thread); }

  void Answer(const AnalysisScript& script) {
    {
      std::unique_lock lock(m_mutex);
      AwaitAnswerTime(lock, m_changed, script.timing, script.lateMs, [this] { return m_cancelled; });
      if (m_cancelled) {
        m_state = kStateFinished;
        return;
      }
    }
    HostAnalysisAnswer answer;
    if (script.fileHash) {
      answer.hasFileHash = true;
      std::copy(script.fileHash->begin(), script.fileHash->end(), answer.fileHash);
    }
    // The behaviour is called without the lock held, so it may call GetState or Cancel from inside
    // without blocking on the non-recursive mutex; the state becomes 4 only after it returns.
    if (m_behaviour != nullptr) m_behaviour->LoadAnalysisResult(&answer);
    std::lock_guard lock(m_mutex);
    m_state = kStateFinished;
  }

  void Record(const char* operation, std::vector<int64_t> arguments, std::u16string name = {}) {
    m_service->Log()->Record(HostCall{std::string("HostAnalysisRequest::") + operation, std::move(arguments),
                                      std::move(name), this});
  }

  VexoPtr<AnalysisService> m_service;
  VexoPtr<IAnalysisBehaviour> m_behaviour;
  std::u16string m_path;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
  bool m_cancelled = false;
  uint32_t m_state = 0;
};

}  // namespace

VexoPtr<AnalysisService> AnalysisService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<AnalysisService>::Adopt(new AnalysisService(std::move(log)));
}

void AnalysisService::Script(std::u16string path, AnalysisScript script) {
  std::lock_guard lock(m_mutex);
  m_scripts[std::move(path)] = script;
}

void AnalysisService::SetRefuse(bool refuse) {
  std::lock_guard lock(m_mutex);
  m_refuse = refuse;
}

AnalysisScript AnalysisService::ScriptOf(const std::u16string& path) const {
  std::lock_guard lock(m_mutex);
  const auto found = m_scripts.find(path);
  // An unscripted path gets the default script: an answer at once, without a hash.
  return found != m_scripts.end() ? found->second : AnalysisScript{};
}

HostAnalysisRequest* AnalysisService::CreateRequest(uint32_t kind, IAnalysisBehaviour* behaviour) {
  // The call is recorded before the refusal check, so refused creations show in the log too.
  m_log->Record(HostCall{"HostAnalysisService::CreateRequest", {kind}, {}, nullptr});
  {
    std::lock_guard lock(m_mutex);
    if (m_refuse) return nullptr;
  }
  return new Request(VexoPtr<AnalysisService>(this), behaviour);
}

}  // namespace Vexo::Host
