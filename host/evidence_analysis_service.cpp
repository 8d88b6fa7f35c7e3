/*
 * Plays the host's side of evidence analyses, creating one analysis object per CreateAnalysis
 * call, and each analysis shares one Shared block (log, scripts, started records) with the
 * service. The caller fills the request with the setters, then Start picks the script for the
 * subject, records the request, fixes a deadline and starts a thread. That thread waits for the
 * deadline, End or Stop and then hands verdict events and the ended status to the behaviour. The
 * service keeps every analysis in m_analyses, so AwaitIdle, EndAll and Shutdown reach each one.
 */
#include "host/evidence_analysis_service.h"

#include <condition_variable>
#include <limits>
#include <thread>

#include "host/notification_object.h"
#include "platform/os/clock.h"

namespace Vexo::Host {

using Vexo::Analysis::IAnalysisBehaviour;
using Vexo::Analysis::IAnalysisStatusView;
using Vexo::Evidence::IAnalysisRequest;
using Vexo::Evidence::IAnalysisService;
using Vexo::Evidence::IAnalysisVerdict;
using Vexo::Evidence::IVerdictView;
using Vexo::Evidence::VerdictSummary;

namespace {

// The status code carried by the status event that Answer delivers last.
constexpr uint32_t kStatusEnded = 3;
// Deadline marker for the Never timing: no clock reading reaches the maximum value, and Answer and
// Idle test for it to wait without a time limit.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Holds a copy of one scripted verdict and answers its two numbers; its interface map lists no
// entries.
class Verdict final : public Vexo::VexoObject<Verdict, IAnalysisVerdict> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
  explicit Verdict(const ScriptedVerdict& verdict) : m_verdict(verdict) {}
  uint32_t GetAction() override { return m_verdict.action; }
  uint32_t GetResultValue() override { return m_verdict.result; }

 private:
  ScriptedVerdict m_verdict;
};

// An analysis event that offers the verdict view.
class VerdictEvent final : public Vexo::VexoObject<VerdictEvent, IVerdictView> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IVerdictView>>;
  // Builds one Verdict per scripted verdict, in script order. The notification, with the subject
  // as its Path text, is made only when analysedItem is set, so otherwise m_analysed stays null.
  VerdictEvent(const EvidenceResultScript& result, const std::u16string& subject, const std::shared_ptr<CallLog>& log) {
    for (const ScriptedVerdict& verdict : result.verdicts) {
      m_verdicts.push_back(VexoPtr<Verdict>::Adopt(new Verdict(verdict)));
    }
    if (result.analysedItem) {
      m_analysed = NotificationObject::Make(0, log);
      m_analysed->SetText(u"Path", subject);
    }
  }
  uint32_t GetVerdictCount() override { return static_cast<uint32_t>(m_verdicts.size()); }
  // An index past the end yields null: with two verdicts, index 2 gives nullptr.
  IAnalysisVerdict* GetVerdict(uint32_t index) override {
    return index < m_verdicts.size() ? m_verdicts[index].get() : nullptr;
  }
  // A null summary is ignored. The other words are fixed at 1, 0 and 0 around the notification
  // pointer, which is null for a result without an analysed item.
  void GetSummary(VerdictSummary* summary) override {
    if (summary == nullptr) return;
    summary->word0 = 1;
    summary->word1 = 0;
    summary->analysedNotification = static_cast<HostNotification*>(m_analysed.get());
    summary->word3 = 0;
  }

 private:
  std::vector<VexoPtr<Verdict>> m_verdicts;
  VexoPtr<NotificationObject> m_analysed;
};

}  // namespace

// One analysis: the request, then the answer on its own thread.
class EvidenceAnalysis final : public Vexo::VexoObject<EvidenceAnalysis, IAnalysisRequest> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IAnalysisRequest>>;

  EvidenceAnalysis(std::shared_ptr<EvidenceAnalysisService::Shared> shared, IAnalysisBehaviour* behaviour,
                   bool withoutRequest)
      : m_shared(std::move(shared)), m_behaviour(behaviour), m_withoutRequest(withoutRequest) {}

  // An analysis built withoutRequest refuses only the request interface; every other id still goes
  // to QueryInterfaceOf.
  uint32_t QueryInterface(VexoIID id, void** out) override {
    if (m_withoutRequest && id == IAnalysisRequest::kIid) return VEXO_E_NOINTERFACE;
    return Vexo::QueryInterfaceOf(this, id, out);
  }

  // A null text is logged as "<null>" but stored as empty; only the subject property is kept, and
  // any property answers true.
  bool SetText(uint32_t property, const char16_t* text) override {
    const std::u16string value = text != nullptr ? text : u"";
    Record("SetText", {property}, text != nullptr ? value : u"<null>");
    if (property == Vexo::Evidence::kSubjectProperty) m_request.subject = value;
    return true;
  }
  bool SetRequestMode(uint32_t mode) override {
    Record("SetRequestMode", {mode});
    m_request.mode = mode;
    return true;
  }
  bool SetKeyedText(const VexoIID& key, const char16_t* text) override {
    const std::u16string value = text != nullptr ? text : u"";
    Record("SetKeyedText", {}, IdHexText(key) + u"=" + value);
    if (key == Vexo::Evidence::kImagePathKey) m_request.imagePath = value;
    if (key == Vexo::Evidence::kCommandLineKey) m_request.commandLine = value;
    return true;
  }
  // The call is logged before the check; null bytes with a nonzero size are refused, while null
  // with size 0 leaves empty evidence.
  bool SetEvidence(const uint8_t* bytes, uint32_t size) override {
    Record("SetEvidence", {size});
    if (bytes == nullptr && size != 0) return false;
    m_request.evidence.assign(bytes, bytes + size);
    return true;
  }
  // The script is fetched before m_mutex is taken because ScriptOf locks the shared mutex. A
  // second Start fails because the thread is already joinable, and a refused start is logged but
  // not added to started.
  bool Start(IAnalysisService*) override {
    Record("Start", {}, m_request.subject);
    const EvidenceAnalysisScript script = m_shared->ScriptOf(m_request.subject);
    std::lock_guard lock(m_mutex);
    if (script.refuseStart || m_thread.joinable()) return false;
    {
      std::lock_guard shared(m_shared->mutex);
      m_shared->started.push_back(m_request);
    }
    switch (script.timing) {
      case AnswerTiming::AtOnce:
        // A deadline of 0 is already past for any clock reading, so Answer's wait returns at once.
        m_deadline = 0;
        break;
      case AnswerTiming::Late:
        // Absolute moment on the monotonic clock: with the clock at 5000 and lateMs 200, the
        // answer is due at 5200.
        m_deadline = Os::MonotonicMilliseconds() + script.lateMs;
        break;
      case AnswerTiming::Never:
        m_deadline = kNever;
        break;
    }
    // The thread captures this; the destructor's Stop hands the thread to RaiseAndJoin before the
    // members go away.
    m_thread = std::thread([this, script] { Answer(script); });
    return true;
  }

  // True while the analysis has nothing to do at the clock's present moment.
  bool Idle() {
    std::lock_guard lock(m_mutex);
    // An analysis that was never started, or that has finished answering, counts as idle.
    if (!m_thread.joinable() || m_done) return true;
    // Once the deadline is reached, the analysis stays busy until Answer finishes. With deadline
    // 5200 and the clock at 5200 it is not idle; the same holds after End.
    return !m_delivering && !m_ending && (m_deadline == kNever || Os::MonotonicMilliseconds() < m_deadline);
  }

  // Wakes the waiting thread with m_ending set, so Answer skips the scripted results and sends the
  // ended status.
  void End() {
    std::lock_guard lock(m_mutex);
    m_ending = true;
    m_changed.notify_all();
  }

  // The behaviour pointer is cleared only after RaiseAndJoin returns, because the answering thread
  // calls the behaviour.
  void Stop() {
    RaiseAndJoin(m_mutex, m_changed, m_stopped, m_thread);
    m_behaviour = nullptr;
  }

 private:
  // Private because lifetime follows the reference count; the final release runs Stop.
  ~EvidenceAnalysis() override { Stop(); }

  void Answer(const EvidenceAnalysisScript& script) {
    bool ended = false;
    {
      std::unique_lock lock(m_mutex);
      if (m_deadline == kNever) {
        m_changed.wait(lock, [this] { return m_stopped || m_ending; });
      } else {
        // Against the absolute moment: the clock may move before the wait.
        auto woken = [this] { return m_stopped || m_ending; };
        Os::CurrentClock().WaitUntil(lock, m_changed, m_deadline, woken);
      }
      // Stop takes precedence over End: a stopped analysis marks itself done and delivers nothing.
      if (m_stopped) {
        m_done = true;
        return;
      }
      // Set under the lock so that Idle reports busy while the callbacks below run without it.
      m_delivering = true;
      ended = m_ending;
    }
    // The events of one analysis go to the behaviour one at a time; an
    // analysis the host ends before it answered gives no results.
    for (const EvidenceResultScript& result : ended ? std::vector<EvidenceResultScript>{} : script.results) {
      // Each result becomes a fresh event carrying the request's subject and the shared log,
      // released after the call.
      const auto event = VexoPtr<VerdictEvent>::Adopt(new VerdictEvent(result, m_request.subject, m_shared->log));
      m_behaviour->LoadAnalysisResult(static_cast<IVerdictView*>(event.get()), 0);
    }
    // The host's End forces the ended status even when the script has reportEnded false.
    if (script.reportEnded || ended) {
      const auto event = VexoPtr<AnalysisStatusEvent>::Adopt(new AnalysisStatusEvent(kStatusEnded));
      m_behaviour->LoadAnalysisResult(static_cast<IAnalysisStatusView*>(event.get()), 0);
    }
    // Cleared only after every callback has returned, so AwaitIdle cannot pass while delivery is
    // still running.
    std::lock_guard lock(m_mutex);
    m_delivering = false;
    m_done = true;
  }

  // Each entry is named with the "IAnalysisRequest::" prefix and tagged with this analysis as its
  // object.
  void Record(const char* operation, std::vector<int64_t> arguments, std::u16string name = {}) {
    m_shared->log->Record(HostCall{std::string("IAnalysisRequest::") + operation, std::move(arguments), std::move(name),
                                   this});
  }

  std::shared_ptr<EvidenceAnalysisService::Shared> m_shared;
  VexoPtr<IAnalysisBehaviour> m_behaviour;
  const bool m_withoutRequest;
  EvidenceRequestRecord m_request;  // filled before the start, on the caller's thread
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
  // Absolute monotonic milliseconds, 0 or kNever; this field and the flags below are guarded by
  // m_mutex.
  uint64_t m_deadline = 0;
  bool m_stopped = false;
  bool m_ending = false;
  bool m_delivering = false;
  bool m_done = false;
};

VexoPtr<EvidenceAnalysisService> EvidenceAnalysisService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<EvidenceAnalysisService>::Adopt(new EvidenceAnalysisService(std::move(log)));
}

// Analyses hold the Shared block by shared_ptr, so the log and scripts stay alive as long as any
// analysis does.
EvidenceAnalysisService::EvidenceAnalysisService(std::shared_ptr<CallLog> log) : m_shared(std::make_shared<Shared>()) {
  m_shared->log = std::move(log);
}

EvidenceAnalysisService::~EvidenceAnalysisService() { Shutdown(); }

// A later script for the same subject replaces the earlier one.
void EvidenceAnalysisService::Script(std::u16string subject, EvidenceAnalysisScript script) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->scripts[std::move(subject)] = std::move(script);
}

void EvidenceAnalysisService::SetRefuse(bool refuse) {
  std::lock_guard lock(m_mutex);
  m_refuse = refuse;
}

void EvidenceAnalysisService::SetWithoutRequest(bool without) {
  std::lock_guard lock(m_mutex);
  m_withoutRequest = without;
}

// The lookup falls back to the entry under the empty subject, then to a default script: no
// results, ended status, answered at once.
EvidenceAnalysisScript EvidenceAnalysisService::Shared::ScriptOf(const std::u16string& subject) const {
  std::lock_guard lock(mutex);
  auto found = scripts.find(subject);
  if (found == scripts.end()) found = scripts.find(u"");
  return found != scripts.end() ? found->second : EvidenceAnalysisScript{};
}

std::vector<EvidenceRequestRecord> EvidenceAnalysisService::Started() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->started;
}

// The call is logged before the refusal check, so refused calls and null behaviours appear in the
// log too. The switch is read under the lock, and the caller receives the analysis's reference
// through Detach.
IVexoInterface* EvidenceAnalysisService::CreateAnalysis(uint32_t type, IAnalysisBehaviour* behaviour) {
  m_shared->log->Record(HostCall{"IAnalysisService::CreateAnalysis", {type}, {}, behaviour});
  bool withoutRequest = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_refuse || behaviour == nullptr) return nullptr;
    withoutRequest = m_withoutRequest;
  }
  auto analysis = VexoPtr<EvidenceAnalysis>::Adopt(new EvidenceAnalysis(m_shared, behaviour, withoutRequest));
  m_analyses.Add(analysis);
  return static_cast<IAnalysisRequest*>(analysis.Detach());
}

bool EvidenceAnalysisService::AwaitIdle() {
  // Delegates to AwaitAll with Idle as the per-analysis test.
  return m_analyses.AwaitAll([](EvidenceAnalysis& analysis) { return analysis.Idle(); });
}

void EvidenceAnalysisService::EndAll() {
  // Works on a snapshot, so the list stays intact for AwaitIdle and Shutdown.
  for (const auto& analysis : m_analyses.Snapshot()) analysis->End();
}

void EvidenceAnalysisService::Shutdown() {
  // Each analysis taken from the list is stopped, so later calls find none.
  for (const auto& analysis : m_analyses.TakeAll()) analysis->Stop();
}

}  // namespace Vexo::Host
