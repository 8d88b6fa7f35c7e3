/*
 * Asks the host's analysis service for a file's hash and waits for the answer.
 * RequestGoodwareClassification creates a GoodwareRequest behaviour and has the bound service
 * create a request of kind 3 that carries the path, user token and analysis kind. It then
 * registers the behaviour with the holder and submits the request. The host answers through
 * LoadAnalysisResult, which stores the answer and sets the behaviour's event; MarkUnavailable
 * instead sets the event of every registered behaviour. Bind must succeed first, since the holder
 * starts unavailable.
 */
#include "ioa/controller/analysis_requests.h"

#include <map>
#include <string>
#include <vector>

#include "ioa/controller/controller_trace.h"
#include "ioa/controller/library_state.h"
#include "platform/os/clock_event.h"

namespace Vexo::IoaController {

namespace {

constexpr uint32_t kRequestKindGoodware = 3;
constexpr uint32_t kItemFilePath = 10;
constexpr VexoIID kGoodwareAnalysisKind = Vexo::MakeIid("{E1B41D3A-F141-14E2-325C-461B273F2A51}");
constexpr uint32_t kWaitStepMs = 1000;
constexpr int kCancelPolls = 8;
constexpr uint32_t kRequestFinished = 4;

}  // namespace

// The goodware analysis behaviour of one request (CAnalysisBehaviourGoodware2):
// the service answers through LoadAnalysisResult, which keeps the answer and
// sets the event the requester waits on.
class GoodwareRequest final : public Vexo::VexoObject<GoodwareRequest, IAnalysisBehaviour> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IAnalysisBehaviour>>;

  explicit GoodwareRequest(std::shared_ptr<const AnalysisServiceHolder> holder) : m_holder(std::move(holder)) {}

  bool GetBoolProperty(uint32_t id, bool* value) override {
    std::lock_guard lock(m_mutex);
    const auto found = m_options.find(id);
    if (found == m_options.end()) return false;
    if (value != nullptr) *value = found->second;
    return true;
  }
  bool SetBoolProperty(uint32_t id, bool value) override {
    std::lock_guard lock(m_mutex);
    m_options[id] = value;
    return true;
  }
  bool GetNumberProperty(uint32_t, uint32_t*) override { return false; }
  bool SetNumberProperty(uint32_t, uint32_t) override { return false; }

  // An answer that arrives while the library stops is not loaded.
  bool LoadAnalysisResult(const HostAnalysisAnswer* answer) override {
    // This returns true even when the answer is skipped; the event then stays unset, and the
    // requester leaves its loop through the stop check rather than through the wait.
    if (Library().stopping.load() || !m_holder->IsAvailable()) return true;
    {
      std::lock_guard lock(m_mutex);
      m_answered = true;
      // A null answer still counts as answered and wakes the requester, but Answered also needs a
      // stored answer, so it yields no hash.
      if (answer != nullptr) m_answers.push_back(*answer);
    }
    m_event.Set();
    return true;
  }

  // The file hash of the answer; false when there is none.
  bool GetFileHash(std::array<uint8_t, 16>& digest) {
    std::lock_guard lock(m_mutex);
    // The first answer that carries a hash wins; later ones are ignored.
    for (const HostAnalysisAnswer& answer : m_answers) {
      if (!answer.hasFileHash) continue;
      std::copy(std::begin(answer.fileHash), std::end(answer.fileHash), digest.begin());
      return true;
    }
    return false;
  }
  bool Answered() {
    std::lock_guard lock(m_mutex);
    return m_answered && !m_answers.empty();
  }

  Os::ClockEvent& Event() { return m_event; }

 private:
  ~GoodwareRequest() override = default;

  // Counted: the host may answer after the library let the holder go.
  const std::shared_ptr<const AnalysisServiceHolder> m_holder;
  // Manual reset: once an answer or a stop sets it, it stays set, and every later Wait on it
  // returns at once.
  Os::ClockEvent m_event{Os::ClockEvent::ResetMode::Manual};
  std::mutex m_mutex;
  std::map<uint32_t, bool> m_options;
  bool m_answered = false;
  std::vector<HostAnalysisAnswer> m_answers;
};

std::shared_ptr<AnalysisServiceHolder> AnalysisServiceHolder::Create() {
  return std::shared_ptr<AnalysisServiceHolder>(new AnalysisServiceHolder());
}

uint32_t AnalysisServiceHolder::Bind(IVexoInterface* host) {
  if (host == nullptr) return VEXO_E_FAIL;
  VexoPtr<HostAnalysisService> service;
  const uint32_t status = host->QueryInterface(HostAnalysisService::kIid, service.ReceiveVoid());
  if (Failed(status)) return status;
  {
    std::lock_guard lock(m_mutex);
    m_service = std::move(service);
  }
  // The holder becomes available only after the service is stored under the lock.
  m_unavailable.store(false);
  return status;
}

void AnalysisServiceHolder::MarkUnavailable() {
  m_unavailable.store(true);
  // Declared before the lock guard, so it is destroyed after the guard: the old service is
  // released outside the mutex.
  VexoPtr<HostAnalysisService> released;
  std::lock_guard lock(m_mutex);
  released = std::move(m_service);
  for (GoodwareRequest* request : m_waiting) request->Event().Set();
}

VexoPtr<HostAnalysisService> AnalysisServiceHolder::Service() const {
  std::lock_guard lock(m_mutex);
  return m_service;
}

void AnalysisServiceHolder::Register(GoodwareRequest* request) {
  std::lock_guard lock(m_mutex);
  m_waiting.insert(request);
}

void AnalysisServiceHolder::Unregister(GoodwareRequest* request) {
  std::lock_guard lock(m_mutex);
  m_waiting.erase(request);
}

bool AnalysisServiceHolder::RequestGoodwareClassification(std::u16string_view path, uint32_t userToken,
                                                          std::array<uint8_t, 16>& digest) {
  const auto stopping = [this] { return !IsAvailable() || Library().stopping.load(); };
  if (stopping() || path.empty()) return false;
  const VexoPtr<HostAnalysisService> service = Service();
  if (service == nullptr) return false;
  digest = {};

  const auto behaviour = VexoPtr<GoodwareRequest>::Adopt(new GoodwareRequest(shared_from_this()));
  behaviour->SetBoolProperty(5, false);
  behaviour->SetBoolProperty(2, false);
  behaviour->SetBoolProperty(1, true);
  behaviour->SetBoolProperty(3, true);
  behaviour->SetBoolProperty(4, true);
  const auto request =
      VexoPtr<HostAnalysisRequest>::Adopt(service->CreateRequest(kRequestKindGoodware, behaviour.get()));
  if (request == nullptr) return false;
  // A string_view need not end in NUL; this owned copy gives SetTextItem a terminated text that
  // stays valid for the whole wait.
  const std::u16string text(path);
  request->SetFlags(0);
  request->SetTextItem(kItemFilePath, text.c_str());
  request->SetUserToken(userToken);
  request->SetAnalysisKind(kGoodwareAnalysisKind, 1);
  request->SetPriority(0);

  // Registered before submitting, so a MarkUnavailable that races with Submit or with the wait
  // still sets this event.
  Register(behaviour.get());
  if (!request->Submit(service.get())) {
    Unregister(behaviour.get());
    return false;
  }
  // One-second steps until the answer or the stop; a stop also sets the
  // event, so the wait ends at once.
  while (!stopping()) {
    if (behaviour->Event().Wait(kWaitStepMs) == Os::WaitResult::Signaled) break;
  }
  // Only a stop cancels. If Cancel succeeds, the state is polled at most eight times for the
  // finished state 4, with up to a second between polls.
  if (stopping() && request->Cancel()) {
    for (int poll = 0; poll < kCancelPolls; ++poll) {
      uint32_t state = 0;
      if (request->GetState(&state) && state == kRequestFinished) break;
      behaviour->Event().Wait(kWaitStepMs);
    }
  }
  Unregister(behaviour.get());

  // Answered needs a stored answer and GetFileHash needs one with a hash; if either is missing,
  // the result is false.
  const bool answered = behaviour->Answered() && behaviour->GetFileHash(digest);
  ControllerTrace().Message(kTraceFlagEnrichment, Os::kTraceLevelVerbose, kTraceAnalysisRequest,
                            "goodware request for {}: {}", path, answered ? "hash answered" : "no hash");
  return answered;
}

}  // namespace Vexo::IoaController
