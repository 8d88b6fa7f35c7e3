/*
 * Scripts the host's analysis service for tests: each created analysis records every call into the
 * shared call log and, once started, answers on its own thread with the scripted results for its
 * kind and subject. Scripts, collected buffers and the log sit in one Shared block that every
 * analysis holds through a shared_ptr, so they outlive the service while any analysis lives. An
 * analysis goes from state 0 to running at Start and to ended after delivery or on cancel.
 * Shutdown, or the service's destructor, stops and joins every analysis it still tracks.
 */
#include "host/analysis_objects_service.h"

#include <condition_variable>
#include <thread>

namespace Vexo::Host {

using Vexo::Analysis::AnalysisResultSummary;
using Vexo::Analysis::IAnalysisBehaviour;
using Vexo::Analysis::IAnalysisResultView;
using Vexo::Analysis::IAnalysisStatusView;
using Vexo::Analysis::IHostAnalysisService;
using Vexo::Analysis::IResultPropertyReader;

namespace {

// The state Start sets; it stays at this value when a cancel is accepted without ending the
// analysis.
constexpr uint32_t kStateRunning = 1;

// The named values of one scripted result.
class PropertyReader final : public Vexo::VexoObject<PropertyReader, IResultPropertyReader> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
  explicit PropertyReader(std::map<std::u16string, std::vector<uint8_t>> values) : m_values(std::move(values)) {}

  // Size-query protocol: an unknown name fails with 0x80000000; a null buffer or a short *size
  // writes the needed length and answers 0x80000105. For example, a 6-byte value asked with *size
  // 4 sets *size to 6 and copies nothing.
  uint32_t GetValue(const char16_t* name, void* buffer, uint32_t* size) override {
    if (name == nullptr || size == nullptr) return VEXO_E_INVALIDARG;
    const auto found = m_values.find(name);
    if (found == m_values.end()) return VEXO_E_FAIL;
    const auto length = static_cast<uint32_t>(found->second.size());
    if (buffer == nullptr || *size < length) {
      *size = length;
      return VEXO_E_MORE_DATA;
    }
    std::copy(found->second.begin(), found->second.end(), static_cast<uint8_t*>(buffer));
    *size = length;
    return VEXO_OK;
  }

 private:
  std::map<std::u16string, std::vector<uint8_t>> m_values;
};

// Carries no interface beyond the root; its empty map makes QueryInterface answer 0x80000103 for
// every id.
class ResultItem final : public Vexo::VexoObject<ResultItem, IVexoInterface> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
};

// An analysis event that offers the result view.
class ResultEvent final : public Vexo::VexoObject<ResultEvent, IAnalysisResultView> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IAnalysisResultView>>;
  // The reader and each of the itemCount items start with the count of 1 that the event's holders
  // adopt.
  explicit ResultEvent(const ScriptedAnalysisResult& result)
      : m_reader(VexoPtr<PropertyReader>::Adopt(new PropertyReader(result.values))) {
    for (uint32_t i = 0; i < result.itemCount; ++i) m_items.push_back(VexoPtr<ResultItem>::Adopt(new ResultItem()));
  }
  uint32_t GetItemCount() override { return static_cast<uint32_t>(m_items.size()); }
  // Hands out the item without a reference, so it is valid only while the event lives; an index
  // past the end answers null.
  IVexoInterface* GetItem(uint32_t index) override { return index < m_items.size() ? m_items[index].get() : nullptr; }
  void GetSummary(AnalysisResultSummary* summary) override {
    if (summary == nullptr) return;
    summary->text = u"result";
    summary->number1 = 1;
    // The reader is lent without AddRef and is valid only while the event is held.
    summary->reader = m_reader.get();
    summary->number2 = 2;
  }

 private:
  VexoPtr<PropertyReader> m_reader;
  std::vector<VexoPtr<ResultItem>> m_items;
};

}  // namespace

// One analysis: it answers on its own thread once started.
class ScriptedAnalysis final : public Vexo::VexoObject<ScriptedAnalysis, Vexo::Analysis::IHostAnalysis> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  ScriptedAnalysis(std::shared_ptr<AnalysisObjectsService::Shared> shared, uint32_t kind, IAnalysisBehaviour* behaviour)
      : m_shared(std::move(shared)), m_kind(kind), m_behaviour(behaviour) {}

  // Only text id 10 sets the subject that Start and Cancel use to pick a script; a null text is
  // logged as <null> and stored as empty.
  bool SetText(uint32_t id, const char16_t* text) override {
    const std::u16string value = text != nullptr ? text : u"";
    Record("SetText", {id}, text != nullptr ? value : u"<null>");
    if (id == 10) m_subject = value;
    return true;
  }
  void SetRequestParameterA(uint32_t value) override { Record("SetRequestParameterA", {value}); }
  void SetRequestParameterB(uint32_t value) override { Record("SetRequestParameterB", {value}); }
  void SetRequestParameterC(uint32_t value) override { Record("SetRequestParameterC", {value}); }
  void SetIdNumber(const VexoIID& id, uint32_t value) override { Record("SetIdNumber", {value}, IdHexText(id)); }
  void SetIdText(const VexoIID& id, const char16_t* text) override {
    Record("SetIdText", {}, IdHexText(id) + u"=" + (text != nullptr ? std::u16string(text) : u"<null>"));
  }
  void SetBuffer(uint32_t id, IVexoBuffer* buffer) override {
    // The log records the vector's size, taken from GetSize before the copy, not the size CopyTo
    // writes back.
    std::vector<uint8_t> bytes(buffer != nullptr ? buffer->GetSize() : 0);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    if (buffer != nullptr) buffer->CopyTo(bytes.data(), &size);
    Record("SetBuffer", {id, static_cast<int64_t>(bytes.size())});
    std::lock_guard lock(m_shared->mutex);
    m_shared->buffers.push_back(std::move(bytes));
  }

  bool Start(IHostAnalysisService*) override {
    Record("Start", {});
    // The script is looked up under the shared mutex before m_mutex is taken, so neither Start nor
    // Cancel holds both locks at once.
    const AnalysisObjectsScript script = m_shared->ScriptOf(m_kind, m_subject);
    std::lock_guard lock(m_mutex);
    // A joinable thread means Start already ran once, so a second Start is refused, as is any
    // Start the script refuses.
    if (script.refuseStart || m_thread.joinable()) return false;
    m_state = kStateRunning;
    // The thread captures this, so the object must outlive it; Stop joins the thread and the
    // destructor calls Stop.
    m_thread = std::thread([this, script] { Answer(script); });
    return true;
  }
  bool Cancel() override {
    Record("Cancel", {});
    const AnalysisObjectsScript script = m_shared->ScriptOf(m_kind, m_subject);
    if (!script.acceptCancel) return false;
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    // Answer also reads this flag: with endOnCancel false, a cancelled analysis becomes done while
    // its state stays running (1).
    m_endOnCancel = script.endOnCancel;
    // A cancelled analysis that has not delivered yet ends at once.
    if (m_endOnCancel && !m_delivering) m_state = Vexo::Analysis::kAnalysisStateEnded;
    m_changed.notify_all();
    return true;
  }
  bool GetState(uint32_t* state) override {
    Record("GetState", {});
    std::lock_guard lock(m_mutex);
    if (state != nullptr) *state = m_state;
    return true;
  }

  // True once the analysis delivered everything or ended (or never started).
  bool Done() {
    std::lock_guard lock(m_mutex);
    // An analysis that never started counts as done.
    return !m_thread.joinable() || m_done;
  }

  void Stop() {
    RaiseAndJoin(m_mutex, m_changed, m_cancelled, m_thread);
    // Dropping the behaviour releases the reference its holder took in the constructor.
    m_behaviour = nullptr;
  }

 private:
  ~ScriptedAnalysis() override { Stop(); }

  void Answer(const AnalysisObjectsScript& script) {
    {
      std::unique_lock lock(m_mutex);
      // Waits under m_mutex until the scripted timing passes or a cancel arrives.
      AwaitAnswerTime(lock, m_changed, script.timing, script.lateMs, [this] { return m_cancelled; });
      if (m_cancelled) {
        if (m_endOnCancel) m_state = Vexo::Analysis::kAnalysisStateEnded;
        m_done = true;
        return;
      }
      // From here a cancel no longer ends the state at once; every scripted result is still
      // delivered.
      m_delivering = true;
    }
    if (m_behaviour != nullptr) {
      for (const ScriptedAnalysisResult& result : script.results) {
        // Each event starts with a count of 1 that is released at the end of its loop step, so a
        // behaviour that keeps the event must AddRef it.
        const auto event = VexoPtr<ResultEvent>::Adopt(new ResultEvent(result));
        m_behaviour->LoadAnalysisResult(static_cast<IAnalysisResultView*>(event.get()), 0);
      }
      if (script.reportFinished) {
        const auto event =
            VexoPtr<AnalysisStatusEvent>::Adopt(new AnalysisStatusEvent(Vexo::Analysis::kAnalysisStatusFinished));
        m_behaviour->LoadAnalysisResult(static_cast<IAnalysisStatusView*>(event.get()), 0);
      }
    }
    std::lock_guard lock(m_mutex);
    m_state = Vexo::Analysis::kAnalysisStateEnded;
    m_done = true;
  }

  void Record(const char* operation, std::vector<int64_t> arguments, std::u16string name = {}) {
    // Every entry is prefixed with the interface name and tagged with this analysis as the calling
    // object.
    m_shared->log->Record(HostCall{std::string("IHostAnalysis::") + operation, std::move(arguments), std::move(name),
                                   this});
  }

  std::shared_ptr<AnalysisObjectsService::Shared> m_shared;
  const uint32_t m_kind;
  VexoPtr<IAnalysisBehaviour> m_behaviour;
  std::u16string m_subject;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
  bool m_cancelled = false;
  bool m_endOnCancel = true;
  bool m_delivering = false;
  bool m_done = false;
  uint32_t m_state = 0;
};

VexoPtr<AnalysisObjectsService> AnalysisObjectsService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<AnalysisObjectsService>::Adopt(new AnalysisObjectsService(std::move(log)));
}

AnalysisObjectsService::AnalysisObjectsService(std::shared_ptr<CallLog> log) : m_shared(std::make_shared<Shared>()) {
  m_shared->log = std::move(log);
}

AnalysisObjectsService::~AnalysisObjectsService() { Shutdown(); }

void AnalysisObjectsService::Script(uint32_t kind, std::u16string subject, AnalysisObjectsScript script) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->scripts[{kind, std::move(subject)}] = std::move(script);
}

void AnalysisObjectsService::SetRefuse(bool refuse) {
  std::lock_guard lock(m_mutex);
  m_refuse = refuse;
}

AnalysisObjectsScript AnalysisObjectsService::Shared::ScriptOf(uint32_t kind, const std::u16string& subject) const {
  std::lock_guard lock(mutex);
  auto found = scripts.find({kind, subject});
  // Falls back to the kind's empty-subject script and then to a default one; for example, kind 3
  // with subject "a" finds {3,"a"}, else {3,""}, else AnalysisObjectsScript{}.
  if (found == scripts.end()) found = scripts.find({kind, u""});
  return found != scripts.end() ? found->second : AnalysisObjectsScript{};
}

std::vector<std::vector<uint8_t>> AnalysisObjectsService::Buffers() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->buffers;
}

Vexo::Analysis::IHostAnalysis* AnalysisObjectsService::CreateAnalysis(uint32_t kind, IAnalysisBehaviour* behaviour) {
  // The call is logged even when the service refuses it.
  m_shared->log->Record(HostCall{"IHostAnalysisService::CreateAnalysis", {kind}, {}, nullptr});
  {
    std::lock_guard lock(m_mutex);
    if (m_refuse) return nullptr;
  }
  auto analysis = VexoPtr<ScriptedAnalysis>::Adopt(new ScriptedAnalysis(m_shared, kind, behaviour));
  m_analyses.Add(analysis);
  // Detach hands the creation's count to the caller, who must Release it.
  return analysis.Detach();
}

bool AnalysisObjectsService::AwaitDelivered() {
  return m_analyses.AwaitAll([](ScriptedAnalysis& analysis) { return analysis.Done(); });
}

void AnalysisObjectsService::Shutdown() {
  // TakeAll empties the tracked set, so an analysis it has already handed back is not stopped
  // again by a later Shutdown.
  for (const auto& analysis : m_analyses.TakeAll()) analysis->Stop();
}

}  // namespace Vexo::Host
