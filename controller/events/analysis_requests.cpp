/*
 * Builds analysis requests for a host analysis service and collects their results.
 * AnalysisServiceHolder guards the service pointer and its availability (an unavailable flag plus
 * an optional deadline). Each request creates a CAnalysisBehaviourGoodware2, chooses the wanted
 * event types, creates an analysis of a given kind, attaches numbers, texts and buffers, starts it
 * and, for most request kinds, waits on the behaviour's event. The behaviour turns each result
 * event into its own CAnalysisBehaviourBase and sets the event when a status event says the
 * analysis finished. GetAnalysisResultField then reads numbered fields from a chosen result.
 */
#include "controller/events/analysis_requests.h"

#include <cstring>
#include <new>

#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// Analysis kinds and text or buffer slots handed to the host service. Kind 12 is the only one for
// which SubmitGoodwareAnalysis also attaches the request's id numbers and texts.
constexpr uint32_t kKindBuffer = 22;
constexpr uint32_t kKindWithInfo = 17;
constexpr uint32_t kGoodwareKindWithDetails = 12;
constexpr uint32_t kTextSubject = 10;
constexpr uint32_t kTextBufferSubject = 12;
constexpr uint32_t kBufferData = 1;

// Ids under which numbers and texts are attached to an analysis. The three flag ids are sent with
// the number 1, and only when the request asks for them.
constexpr VexoIID kIdNumber1 = Vexo::MakeIid("{04BF0DC7-6534-8EE9-ECD3-58B9D84F5D38}");
constexpr VexoIID kIdNumber2 = Vexo::MakeIid("{87DB8013-4EB9-14B6-474A-D6B74554C774}");
constexpr VexoIID kIdNumber3 = Vexo::MakeIid("{4B5E2A6D-DC2F-93FB-448F-F6C9612CC538}");
constexpr VexoIID kIdText1 = Vexo::MakeIid("{637AAE0F-4B28-DB6C-6460-C9856952C0C0}");
constexpr VexoIID kIdText2 = Vexo::MakeIid("{D1485898-4233-3764-A035-1D6363072CA0}");
constexpr VexoIID kIdFlagE = Vexo::MakeIid("{E1B41D3A-F141-14E2-325C-461B273F2A51}");
constexpr VexoIID kIdFlagG = Vexo::MakeIid("{12E4F715-60B6-6616-079D-A40DB7EBB654}");
constexpr VexoIID kIdFlagF = Vexo::MakeIid("{DCBE5F4A-A84C-BE3F-1A5D-641B2AD76787}");
constexpr VexoIID kIdBufferText = Vexo::MakeIid("{FBB7C4FB-4742-A62E-9FF5-52BF8DA16195}");
constexpr VexoIID kIdBlockType = Vexo::MakeIid("{CB37C06E-1CF3-76EE-F98C-912C2493D808}");
constexpr VexoIID kIdBlockFormat = Vexo::MakeIid("{1507C5B9-F5DB-9378-5D42-EF539256567C}");
constexpr VexoIID kIdBlockReserved = Vexo::MakeIid("{1DC4B41B-F9DE-4AAD-11B7-D6C381218605}");
constexpr VexoIID kIdInfoText = Vexo::MakeIid("{A3B193D3-7A51-12FA-1831-E1BABFDC34D7}");
constexpr VexoIID kIdInfoNumber = Vexo::MakeIid("{41F103D7-49EA-19B8-060D-4AA39A873F8F}");

// Block type and format pairs. Info requests use 0x66A with 0xE, buffer script requests 0x66A with
// 9 and operation requests 0x668 with 9. For the two that carry data, the same pair also forms the
// first two words of the blob.
constexpr uint32_t kBlockTypeInfo = 0x66A;
constexpr uint32_t kBlockTypeOperation = 0x668;
constexpr uint32_t kBlockFormatInfo = 0xE;
constexpr uint32_t kBlockFormatScript = 9;

// Passed as limitMs, it disables the time limit, so only the event or the holder's availability
// ends the wait.
constexpr uint32_t kNoLimit = 0xFFFFFFFF;

using BehaviourPtr = VexoPtr<CAnalysisBehaviourGoodware2>;

// Plain new throws on failure. Adopt takes the new object's first reference.
BehaviourPtr NewBehaviour(const SharedAnalysisServiceHolder& holder) {
  return BehaviourPtr::Adopt(new CAnalysisBehaviourGoodware2(holder));
}

// The same, for the requests that answer failure without memory.
BehaviourPtr TryNewBehaviour(const SharedAnalysisServiceHolder& holder) {
  // A failed allocation adopts null, which the caller must test.
  return BehaviourPtr::Adopt(new (std::nothrow) CAnalysisBehaviourGoodware2(holder));
}

// Bool properties 1 to 5 select the wanted event types; the argument order follows the
// AnalysisRequest fields.
void SetWantedEvents(IAnalysisBehaviour& behaviour, uint8_t type5, uint8_t type2, uint8_t type1, uint8_t type3,
                     uint8_t type4) {
  behaviour.SetBoolProperty(5, type5);
  behaviour.SetBoolProperty(2, type2);
  behaviour.SetBoolProperty(1, type1);
  behaviour.SetBoolProperty(3, type3);
  behaviour.SetBoolProperty(4, type4);
}

// Two little-endian words, then the data.
VexoPtr<IVexoBuffer> MakeBlob(uint32_t first, uint32_t second, const uint8_t* data, uint32_t size) {
  // Example: first 0x66A, second 0xE and 3 data bytes give an 11-byte blob starting 6A 06 00 00 0E
  // 00 00 00. With size 0 the blob is just the 8 header bytes.
  std::vector<uint8_t> blob(8 + static_cast<size_t>(size));
  for (int i = 0; i < 4; ++i) {
    blob[i] = static_cast<uint8_t>(first >> (8 * i));
    blob[4 + i] = static_cast<uint8_t>(second >> (8 * i));
  }
  // The guard lets callers pass null data together with a size of 0.
  if (size != 0) std::memcpy(blob.data() + 8, data, size);
  CVexoReferenceBuffer* buffer = CVexoReferenceBuffer::Create(blob.data(), static_cast<uint32_t>(blob.size()));
  // Failure is thrown rather than returned, so the request functions that test TryNewBehaviour for
  // null can still end with std::bad_alloc here.
  if (buffer == nullptr) throw std::bad_alloc();
  return VexoPtr<IVexoBuffer>::Adopt(buffer);
}

// The service's returned pointer is adopted, so the caller holds the only reference taken here.
// The result is null when the service could not create the analysis.
VexoPtr<IHostAnalysis> Create(IHostAnalysisService& service, uint32_t kind, IAnalysisBehaviour* behaviour) {
  return VexoPtr<IHostAnalysis>::Adopt(service.CreateAnalysis(kind, behaviour));
}

// Waits on the behaviour's event in one-second steps until it is set, the
// holder turns unavailable or `limitMs` have passed; in the two latter cases
// the analysis is cancelled and given at most eight more seconds to end.
void AwaitAnalysis(const AnalysisServiceHolder& holder, CAnalysisBehaviourGoodware& behaviour, IHostAnalysis& analysis,
                   uint32_t limitMs) {
  // The monotonic clock keeps the limit unaffected by changes to the wall clock.
  const uint64_t start = Os::CurrentClock().MonotonicMilliseconds();
  for (;;) {
    // Any wait result other than a timeout, including an error, ends the wait without cancelling.
    if (behaviour.WaitEvent().Wait(kAnalysisWaitStepMs) != Os::WaitResult::Timeout) return;
    if (!holder.IsAvailable()) break;
    // Unsigned subtraction of two monotonic readings cannot go negative.
    if (limitMs != kNoLimit && Os::CurrentClock().MonotonicMilliseconds() - start >= limitMs) break;
  }
  // If Cancel fails, the function returns without waiting any longer.
  if (!analysis.Cancel()) return;
  // With one-second steps and eight seconds of grace, the state is checked up to eight times, each
  // check followed by a one-second wait on the event.
  for (uint32_t grace = 0; grace < kAnalysisCancelGraceMs; grace += kAnalysisWaitStepMs) {
    uint32_t state = 0;
    if (analysis.GetState(&state) && state == Analysis::kAnalysisStateEnded) return;
    behaviour.WaitEvent().Wait(kAnalysisWaitStepMs);
  }
}

// True only when a holder exists and is neither marked unavailable nor past its deadline.
bool Usable(const SharedAnalysisServiceHolder& holder) { return holder != nullptr && holder->IsAvailable(); }

}  // namespace

// ---- holder

void AnalysisServiceHolder::Bind(IHostAnalysisService* service) {
  // A null service marks the holder unavailable, and a non-null one clears that mark. The deadline
  // set by LimitAvailability is left as it is.
  std::lock_guard lock(m_mutex);
  m_service = VexoPtr<IHostAnalysisService>(service);
  m_unavailable = service == nullptr;
}

void AnalysisServiceHolder::MarkUnavailable() {
  // The old service is moved into a local, so its reference is dropped after the mutex is released
  // rather than while it is held.
  VexoPtr<IHostAnalysisService> released;
  {
    std::lock_guard lock(m_mutex);
    m_unavailable = true;
    released = std::move(m_service);
  }
}

void AnalysisServiceHolder::LimitAvailability(uint32_t limitMs) {
  // until == 0 would read as "no limit"; the stored 0 likewise means none set yet. Example: a
  // stored 5000 and a new 7000 leave 5000, while a new 3000 replaces it. When
  // compare_exchange_weak fails it reloads kept, so the test runs again against the newer value.
  const uint64_t until = Os::CurrentClock().MonotonicMilliseconds() + limitMs;
  uint64_t kept = m_availableUntil.load();
  // An earlier limit stays.
  while ((kept == 0 || until < kept) && !m_availableUntil.compare_exchange_weak(kept, until)) {
  }
}

// The deadline is compared on each call, so a holder turns unavailable by itself once the time
// passes.
bool AnalysisServiceHolder::IsAvailable() const {
  if (m_unavailable.load()) return false;
  const uint64_t until = m_availableUntil.load();
  return until == 0 || Os::CurrentClock().MonotonicMilliseconds() < until;
}

// Returns a counted copy taken under the lock, so the caller's pointer survives a later
// MarkUnavailable.
VexoPtr<IHostAnalysisService> AnalysisServiceHolder::Service() const {
  std::lock_guard lock(m_mutex);
  return m_service;
}

// ---- behaviours

bool CAnalysisBehaviourGoodware::LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) {
  // One event may carry both a result view and a status view; both are handled. Each result gets a
  // fresh CAnalysisBehaviourBase sharing this behaviour's sink, and is appended under the results
  // lock. A finished status notifies the sink and then sets the event that AwaitAnalysis waits on.
  // The answer is false only when loading a result fails.
  if (analysisEvent == nullptr) return true;
  bool answer = true;
  Analysis::IAnalysisResultView* resultView = nullptr;
  if (Succeeded(analysisEvent->QueryInterface(Analysis::IAnalysisResultView::kIid,
                                              reinterpret_cast<void**>(&resultView))) &&
      resultView != nullptr) {
    const auto view = VexoPtr<Analysis::IAnalysisResultView>::Adopt(resultView);
    auto result = VexoPtr<CAnalysisBehaviourBase>::Adopt(new CAnalysisBehaviourBase());
    result->SetResultSink(Sink().get());
    answer = result->LoadAnalysisResult(analysisEvent, reserved);
    if (answer) {
      std::lock_guard lock(m_resultsMutex);
      m_results.push_back(std::move(result));
    }
  }
  Analysis::IAnalysisStatusView* statusView = nullptr;
  if (Succeeded(analysisEvent->QueryInterface(Analysis::IAnalysisStatusView::kIid,
                                              reinterpret_cast<void**>(&statusView))) &&
      statusView != nullptr) {
    const auto view = VexoPtr<Analysis::IAnalysisStatusView>::Adopt(statusView);
    uint32_t status = 0;
    if (view->GetStatus(&status) && status == Analysis::kAnalysisStatusFinished) {
      if (const auto sink = Sink(); sink != nullptr) sink->OnAnalysisFinished();
      m_event.Set();
    }
  }
  return answer;
}

bool CAnalysisBehaviourGoodware2::LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) {
  // With a sink attached but the holder no longer usable, the sink is dropped and the event
  // refused. Later events then find no sink and go through to the base handling, which no longer
  // forwards items.
  if (Sink() != nullptr && !Usable(m_holder)) {
    ClearSink();
    return false;
  }
  return CAnalysisBehaviourGoodware::LoadAnalysisResult(analysisEvent, reserved);
}

// Uses the same lock as the append in LoadAnalysisResult.
uint32_t CAnalysisBehaviourGoodware::ResultCount() const {
  std::lock_guard lock(m_resultsMutex);
  return static_cast<uint32_t>(m_results.size());
}

VexoPtr<CAnalysisBehaviourBase> CAnalysisBehaviourGoodware::ResultAt(uint32_t index) const {
  std::lock_guard lock(m_resultsMutex);
  // An index past the end gives a null pointer rather than failing.
  return index < m_results.size() ? m_results[index] : VexoPtr<CAnalysisBehaviourBase>();
}

// The getters below read from the first result only. Without one they give 0, false, 0xFFFFFFFF
// for Recommended (the base class's default) and VEXO_E_FAIL for named reads.
VexoPtr<CAnalysisBehaviourBase> CAnalysisBehaviourGoodware::First() const { return ResultAt(0); }

uint8_t CAnalysisBehaviourGoodware::IsMWClass30() {
  const auto first = First();
  return first != nullptr ? first->IsMWClass30() : 0;
}
uint8_t CAnalysisBehaviourGoodware::IsCertified() {
  const auto first = First();
  return first != nullptr ? first->IsCertified() : 0;
}
uint8_t CAnalysisBehaviourGoodware::GetDetEvenDiscard() {
  const auto first = First();
  return first != nullptr ? first->GetDetEvenDiscard() : 0;
}
bool CAnalysisBehaviourGoodware::GetMd5(uint8_t out[16]) {
  const auto first = First();
  return first != nullptr && first->GetMd5(out);
}
bool CAnalysisBehaviourGoodware::GetSha256(uint8_t out[32]) {
  const auto first = First();
  return first != nullptr && first->GetSha256(out);
}
uint32_t CAnalysisBehaviourGoodware::GetMWClass() {
  const auto first = First();
  return first != nullptr ? first->GetMWClass() : 0;
}
uint32_t CAnalysisBehaviourGoodware::GetDetectionID() {
  const auto first = First();
  return first != nullptr ? first->GetDetectionID() : 0;
}
uint32_t CAnalysisBehaviourGoodware::GetMalwareID() {
  const auto first = First();
  return first != nullptr ? first->GetMalwareID() : 0;
}
uint32_t CAnalysisBehaviourGoodware::GetRecommended() {
  const auto first = First();
  return first != nullptr ? first->GetRecommended() : 0xFFFFFFFF;
}
uint32_t CAnalysisBehaviourGoodware::GetResultValue(const char16_t* name, void* buffer, uint32_t* size) {
  const auto first = First();
  return first != nullptr ? first->GetResultValue(name, buffer, size) : VEXO_E_FAIL;
}

// ---- requests

void InitAnalysisRequest(AnalysisRequest* request) {
  // Resets every field to its default value; a null pointer is ignored.
  if (request != nullptr) *request = AnalysisRequest{};
}

// Layout: the five words kind, number1, number2, number3 and parameterB, little-endian, then the
// eight flag bytes, then each text as a little-endian length word followed by its UTF-16LE units.
// Example: two empty texts give 20 + 8 + 8 = 36 bytes, and text1 u"ab" adds 02 00 00 00 61 00 62
// 00 in its place.
std::vector<uint8_t> AnalysisRequestBytes(const AnalysisRequest& request) {
  std::vector<uint8_t> bytes;
  const auto word = [&](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  };
  for (const uint32_t value : {request.kind, request.number1, request.number2, request.number3, request.parameterB}) {
    word(value);
  }
  for (const uint8_t flag : {request.wantsType5, request.wantsType2, request.wantsType1, request.wantsType3,
                             request.wantsType4, request.sendFlagE, request.sendFlagF, request.sendFlagG}) {
    bytes.push_back(flag);
  }
  for (const std::u16string* text : {&request.text1, &request.text2}) {
    word(static_cast<uint32_t>(text->size()));
    for (const char16_t unit : *text) {
      bytes.push_back(static_cast<uint8_t>(unit));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
  }
  return bytes;
}

uint32_t SubmitGoodwareAnalysis(const SharedAnalysisServiceHolder& holder, const std::u16string& path, uint32_t kind,
                                uint32_t parameterA, const AnalysisRequest* request,
                                CAnalysisBehaviourGoodware* behaviour) {
  // A missing holder, service, request or behaviour fails before anything is created. The wait has
  // no time limit, and success means at least one result arrived.
  const auto service = holder != nullptr ? holder->Service() : nullptr;
  if (service == nullptr || request == nullptr || behaviour == nullptr) return VEXO_E_FAIL;
  SetWantedEvents(*behaviour, request->wantsType5, request->wantsType2, request->wantsType1, request->wantsType3,
                  request->wantsType4);
  const auto analysis = Create(*service, kind, behaviour);
  if (analysis == nullptr) return VEXO_E_FAIL;
  analysis->SetRequestParameterA(parameterA);
  analysis->SetText(kTextSubject, path.c_str());
  analysis->SetRequestParameterB(request->parameterB);
  if (kind == kGoodwareKindWithDetails) {
    analysis->SetIdNumber(kIdNumber1, request->number1);
    analysis->SetIdNumber(kIdNumber2, request->number2);
    analysis->SetIdNumber(kIdNumber3, request->number3);
    // Empty texts are sent as null pointers.
    analysis->SetIdText(kIdText1, request->text1.empty() ? nullptr : request->text1.c_str());
    analysis->SetIdText(kIdText2, request->text2.empty() ? nullptr : request->text2.c_str());
  }
  if (request->sendFlagE != 0) analysis->SetIdNumber(kIdFlagE, 1);
  if (request->sendFlagG != 0) analysis->SetIdNumber(kIdFlagG, 1);
  if (request->sendFlagF != 0) analysis->SetIdNumber(kIdFlagF, 1);
  if (!analysis->Start(service.get())) return VEXO_E_FAIL;
  AwaitAnalysis(*holder, *behaviour, *analysis, kNoLimit);
  return behaviour->ResultCount() != 0 ? VEXO_OK : VEXO_E_FAIL;
}

uint32_t RequestGoodwareAnalysis(const SharedAnalysisServiceHolder& holder, const char16_t* path, uint32_t kind,
                                 uint32_t parameterA, const AnalysisRequest* request,
                                 CAnalysisBehaviourGoodware2** behaviour) {
  // Fails with VEXO_E_NOT_READY when the holder is unusable. The out pointer is cleared first and
  // receives the behaviour's reference only on success. Otherwise the behaviour is released on
  // return. A null path becomes an empty string.
  if (!Usable(holder)) return VEXO_E_NOT_READY;
  auto created = NewBehaviour(holder);
  if (behaviour != nullptr) *behaviour = nullptr;
  const uint32_t code = SubmitGoodwareAnalysis(holder, path != nullptr ? std::u16string(path) : std::u16string(), kind,
                                               parameterA, request, created.get());
  if (Succeeded(code) && behaviour != nullptr) *behaviour = created.Detach();
  return code;
}

uint32_t RequestBufferAnalysis(const SharedAnalysisServiceHolder& holder, const char16_t* text, const uint8_t* data,
                               uint32_t size, uint32_t parameterA, const AnalysisRequest* request,
                               CAnalysisBehaviourGoodware2** behaviour) {
  // Without a service, the out pointer is left untouched. Only event types 3 and 4 are wanted. The
  // data goes into a blob with two zero header words, and the wait is bounded by
  // kBufferAnalysisLimitMs.
  const auto service = holder != nullptr ? holder->Service() : nullptr;
  if (service == nullptr) return VEXO_E_FAIL;
  if (behaviour != nullptr) *behaviour = nullptr;
  if (request == nullptr || (data == nullptr && size != 0)) return VEXO_E_FAIL;
  auto created = NewBehaviour(holder);
  SetWantedEvents(*created, 0, 0, 0, 1, 1);
  const auto analysis = Create(*service, kKindBuffer, created.get());
  if (analysis == nullptr) return VEXO_E_FAIL;
  const auto buffer = MakeBlob(0, 0, data, size);
  if (text != nullptr) analysis->SetIdText(kIdBufferText, text);
  analysis->SetText(kTextBufferSubject, nullptr);
  analysis->SetBuffer(kBufferData, buffer.get());
  analysis->SetRequestParameterA(parameterA);
  analysis->SetRequestParameterB(request->parameterB);
  if (!analysis->Start(service.get())) return VEXO_E_FAIL;
  AwaitAnalysis(*holder, *created, *analysis, kBufferAnalysisLimitMs);
  // A wait that ended without any result counts as failure, and the behaviour is then released.
  if (created->ResultCount() == 0) return VEXO_E_FAIL;
  if (behaviour != nullptr) *behaviour = created.Detach();
  return VEXO_OK;
}

// Unlike the other waiting requests, this one returns VEXO_OK once the analysis has started,
// whatever the wait produced. The behaviour and analysis references are released on return.
uint32_t RequestAnalysisWithInfo(const SharedAnalysisServiceHolder& holder, const char16_t* text, uint32_t infoNumber,
                                 const uint8_t* data, uint32_t size, uint32_t parameterB) {
  const auto service = holder != nullptr ? holder->Service() : nullptr;
  if (service == nullptr || (data == nullptr && size != 0)) return VEXO_E_FAIL;
  const auto behaviour = TryNewBehaviour(holder);
  if (behaviour == nullptr) return VEXO_E_FAIL;
  SetWantedEvents(*behaviour, 0, 1, 0, 1, 1);
  const auto analysis = Create(*service, kKindWithInfo, behaviour.get());
  if (analysis == nullptr) return VEXO_E_FAIL;
  const auto buffer = MakeBlob(kBlockTypeInfo, kBlockFormatInfo, data, size);
  analysis->SetRequestParameterA(6);
  analysis->SetRequestParameterC(1);
  analysis->SetIdNumber(kIdBlockType, kBlockTypeInfo);
  analysis->SetIdNumber(kIdBlockFormat, kBlockFormatInfo);
  analysis->SetIdNumber(kIdBlockReserved, 0);
  analysis->SetIdText(kIdInfoText, text);
  analysis->SetIdNumber(kIdInfoNumber, infoNumber);
  analysis->SetText(kTextBufferSubject, nullptr);
  analysis->SetBuffer(kBufferData, buffer.get());
  analysis->SetRequestParameterB(parameterB);
  if (!analysis->Start(service.get())) return VEXO_E_FAIL;
  // The answer does not depend on a result arriving in time.
  AwaitAnalysis(*holder, *behaviour, *analysis, kInfoAnalysisLimitMs);
  return VEXO_OK;
}

// Starts an operation analysis and returns at once with Start's answer, without waiting. The sink
// is set before Create, so each result this behaviour builds forwards its items to it.
bool RequestOperationAnalysis(const SharedAnalysisServiceHolder& holder, const char16_t* text, uint32_t parameterB,
                              IBehaviourActuationCallback* sink) {
  const auto service = holder != nullptr ? holder->Service() : nullptr;
  if (service == nullptr) return false;
  const auto behaviour = TryNewBehaviour(holder);
  if (behaviour == nullptr) return false;
  SetWantedEvents(*behaviour, 0, 1, 0, 1, 1);
  behaviour->SetResultSink(sink);
  const auto analysis = Create(*service, kKindWithInfo, behaviour.get());
  if (analysis == nullptr) return false;
  analysis->SetRequestParameterA(6);
  analysis->SetRequestParameterC(1);
  analysis->SetIdNumber(kIdBlockType, kBlockTypeOperation);
  analysis->SetIdNumber(kIdBlockFormat, kBlockFormatScript);
  analysis->SetIdNumber(kIdBlockReserved, 0);
  analysis->SetText(kTextSubject, text);
  analysis->SetRequestParameterB(parameterB);
  return analysis->Start(service.get());
}

// Sends the data as a script block with no text and no parameter B. It returns Start's answer
// without waiting or reading any result.
bool RequestAmsiBufferAnalysis(const SharedAnalysisServiceHolder& holder, const uint8_t* data, uint32_t size) {
  const auto service = holder != nullptr ? holder->Service() : nullptr;
  if (service == nullptr || (data == nullptr && size != 0)) return false;
  const auto behaviour = TryNewBehaviour(holder);
  if (behaviour == nullptr) return false;
  SetWantedEvents(*behaviour, 0, 1, 0, 1, 1);
  const auto analysis = Create(*service, kKindWithInfo, behaviour.get());
  if (analysis == nullptr) return false;
  const auto buffer = MakeBlob(kBlockTypeInfo, kBlockFormatScript, data, size);
  analysis->SetRequestParameterA(6);
  analysis->SetRequestParameterC(1);
  analysis->SetIdNumber(kIdBlockType, kBlockTypeInfo);
  analysis->SetIdNumber(kIdBlockFormat, kBlockFormatScript);
  analysis->SetIdNumber(kIdBlockReserved, 0);
  analysis->SetText(kTextBufferSubject, nullptr);
  analysis->SetBuffer(kBufferData, buffer.get());
  return analysis->Start(service.get());
}

// ---- result fields

namespace {

// Where a field's value comes from: a member getter, the result count, a numbered property, a
// named read or a hash.
enum class FieldSource {
  DetectionId,
  MalwareId,
  MWClass,
  Recommended,
  ResultCount,
  UInt,
  Bool,
  Named,
  Md5,
  Blake2s,
  Sha256
};

struct ResultField {
  FieldSource source;
  uint32_t property;     // for UInt and Bool
  const char16_t* name;  // for Named
};

// Fields 0 to 31, in order.
constexpr ResultField kResultFields[] = {
    {FieldSource::DetectionId, 0, nullptr},
    {FieldSource::MalwareId, 0, nullptr},
    {FieldSource::UInt, 6, nullptr},
    {FieldSource::UInt, 7, nullptr},
    {FieldSource::UInt, 8, nullptr},
    {FieldSource::MWClass, 0, nullptr},
    {FieldSource::UInt, 9, nullptr},
    {FieldSource::UInt, 14, nullptr},
    {FieldSource::Named, 0, u"Publisher"},
    {FieldSource::Md5, 0, nullptr},
    {FieldSource::UInt, 15, nullptr},
    {FieldSource::ResultCount, 0, nullptr},
    {FieldSource::Recommended, 0, nullptr},
    {FieldSource::Bool, 12, nullptr},
    {FieldSource::Named, 0, u"ConfidentialInfoData"},
    {FieldSource::UInt, 19, nullptr},
    {FieldSource::Bool, 20, nullptr},
    {FieldSource::UInt, 23, nullptr},
    {FieldSource::UInt, 21, nullptr},
    {FieldSource::Bool, 17, nullptr},
    {FieldSource::Bool, 22, nullptr},
    {FieldSource::Named, 0, u"SuspiciousPath"},
    {FieldSource::Blake2s, 0, nullptr},
    {FieldSource::Bool, 25, nullptr},
    {FieldSource::Bool, 26, nullptr},
    {FieldSource::Bool, 27, nullptr},
    {FieldSource::UInt, 28, nullptr},
    {FieldSource::UInt, 29, nullptr},
    {FieldSource::UInt, 30, nullptr},
    {FieldSource::UInt, 31, nullptr},
    {FieldSource::UInt, 32, nullptr},
    {FieldSource::Sha256, 0, nullptr},
};
// Keeps the table at 32 rows, so field numbers 0 to 31 keep their positions.
static_assert(std::size(kResultFields) == 32);

// Bytes written for each source: 1 for bools, 16 for MD5, 32 for BLAKE2s and SHA-256, and 4 for
// every other source, the result count included.
uint32_t WidthOf(FieldSource source) {
  switch (source) {
    case FieldSource::Bool:
      return 1;
    case FieldSource::Md5:
      return 16;
    case FieldSource::Blake2s:
    case FieldSource::Sha256:
      return 32;
    default:
      return 4;
  }
}

}  // namespace

// A null out is allowed only with *size 0, which turns the call into a size query. A field number
// past the table, or a missing result, gives VEXO_OK with nothing written and *size unchanged.
// Named fields are passed straight to the result's reader, which handles the size itself.
uint32_t GetAnalysisResultField(CAnalysisBehaviourGoodware* behaviour, uint32_t index, uint32_t field, void* out,
                                uint32_t* size) {
  if (behaviour == nullptr || size == nullptr || (out == nullptr && *size != 0)) return VEXO_E_INVALIDARG;
  const uint32_t count = behaviour->ResultCount();
  if (index >= count) return VEXO_E_INDEX_BEYOND_RESULTS;
  const auto result = behaviour->ResultAt(index);
  if (result == nullptr || field >= std::size(kResultFields)) return VEXO_OK;
  const ResultField& row = kResultFields[field];
  if (row.source == FieldSource::Named) return result->GetResultValue(row.name, out, size);

  const uint32_t width = WidthOf(row.source);
  // Example: field 9 (MD5) with *size 4 sets *size to 16 and returns VEXO_E_MORE_DATA.
  if (*size < width) {
    *size = width;
    return VEXO_E_MORE_DATA;
  }
  *size = width;
  uint32_t number = 0;
  uint8_t flag = 0;
  switch (row.source) {
    case FieldSource::DetectionId:
      number = result->GetDetectionID();
      break;
    case FieldSource::MalwareId:
      number = result->GetMalwareID();
      break;
    case FieldSource::MWClass:
      number = result->GetMWClass();
      break;
    case FieldSource::Recommended:
      number = result->GetRecommended();
      break;
    case FieldSource::ResultCount:
      number = count;
      break;
    case FieldSource::UInt:
      // An absent property still returns VEXO_OK, with *size already set to 4 and out left as it
      // was.
      if (!result->GetUIntProperty(row.property, &number)) return VEXO_OK;
      break;
    case FieldSource::Bool:
      // Likewise an absent bool leaves out untouched while reporting one byte.
      if (result->GetBoolProperty(row.property, &flag)) std::memcpy(out, &flag, 1);
      return VEXO_OK;
    case FieldSource::Md5:
      // The hash getters' answers are ignored, so out keeps its old bytes when the hash was never
      // read.
      result->GetMd5(static_cast<uint8_t*>(out));
      return VEXO_OK;
    case FieldSource::Blake2s:
      result->GetBlake2s(static_cast<uint8_t*>(out));
      return VEXO_OK;
    case FieldSource::Sha256:
      result->GetSha256(static_cast<uint8_t*>(out));
      return VEXO_OK;
    case FieldSource::Named:
      break;
  }
  // The number is copied in host byte order.
  std::memcpy(out, &number, 4);
  return VEXO_OK;
}

}  // namespace Vexo::Controller
