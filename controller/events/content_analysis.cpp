/*
 * Starts content analyses on the host's analysis service and turns each delivered result into the
 * caller's ContentAnalysisResult record. RequestContentAnalysis builds a counted
 * CGenericAnalysisBehaviour bound to the shared holder, the caller's callback and the caller's
 * record. It fixes the behaviour's wanted event types, then creates and starts the analysis and
 * returns both references in a handle. The host then calls LoadAnalysisResult on its own thread
 * for each result, and the bytes are lent to the record only for one callback call.
 */
#include "controller/events/content_analysis.h"

#include <memory>
#include <new>

namespace Vexo::Controller {

namespace {

constexpr uint32_t kKindContent = 22;
constexpr uint32_t kTextSubject = 10;
constexpr uint32_t kContentParameterA = 20;
// Values of ContentAnalysisResult::state: with 2 the caller's state is kept and the indexed result
// is filled; any other state becomes 1 after a delivered result.
constexpr uint32_t kStateIndexed = 2;
constexpr uint32_t kStateDelivered = 1;

}  // namespace

// Maps property ids 1 to 5 to their flags; any other id gives null, so the getter and setter below
// refuse it and return false.
uint8_t* CGenericAnalysisBehaviourBase::Field(uint32_t id) {
  switch (id) {
    case 1:
      return &m_wantsType1;
    case 2:
      return &m_wantsType2;
    case 3:
      return &m_wantsType3;
    case 4:
      return &m_wantsType4;
    case 5:
      return &m_wantsType5;
    default:
      return nullptr;
  }
}

bool CGenericAnalysisBehaviourBase::GetBoolProperty(uint32_t id, uint8_t* value) {
  uint8_t* field = Field(id);
  if (field == nullptr) return false;
  // A null out pointer still answers true, so the call can test whether an id exists.
  if (value != nullptr) *value = *field;
  return true;
}

bool CGenericAnalysisBehaviourBase::SetBoolProperty(uint32_t id, uint8_t value) {
  uint8_t* field = Field(id);
  if (field == nullptr) return false;
  *field = value;
  return true;
}

uint32_t CGenericAnalysisBehaviour::Release() {
  // fetch_sub returns the count before the decrement, so one is taken off to get the new count;
  // the object deletes itself when that reaches 0.
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

void CGenericAnalysisBehaviour::Notify() {
  // The callback is loaded once, so a concurrent SetCallback(nullptr) either lets this whole call
  // through or stops it.
  if (const AnalysisCallback callback = m_callback.load(); callback != nullptr) callback(m_context);
}

bool CGenericAnalysisBehaviour::LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t) {
  // Returning false tells the host to stop delivering once the holder is gone or marked
  // unavailable; a missing event or record is accepted with nothing to do.
  if (m_holder == nullptr || !m_holder->IsAvailable()) return false;  // the controller stops
  if (analysisEvent == nullptr || m_context == nullptr) return true;
  ContentAnalysisResult& context = *m_context;

  Analysis::IAnalysisResultView* rawResult = nullptr;
  if (Succeeded(analysisEvent->QueryInterface(Analysis::IAnalysisResultView::kIid,
                                              reinterpret_cast<void**>(&rawResult))) &&
      rawResult != nullptr) {
    const auto view = VexoPtr<Analysis::IAnalysisResultView>::Adopt(rawResult);
    AnalysisResultSummary summary;
    view->GetSummary(&summary);
    if (IResultPropertyReader* reader = summary.reader; reader != nullptr) {
      // The previous result's fields are cleared before any value is read, so a failed read leaves
      // them empty.
      context.finished = 0;
      context.pathData = nullptr;
      context.pathSize = 0;
      uint32_t pathSize = 0;
      // Each value is read in two calls: a null buffer asks for its size (VEXO_E_MORE_DATA), then
      // a buffer of that size receives it; a read longer than the buffer is rejected.
      if (reader->GetValue(u"Path", nullptr, &pathSize) == VEXO_E_MORE_DATA && pathSize > 0) {
        std::unique_ptr<uint8_t[]> path(new uint8_t[pathSize]);
        uint32_t pathRead = pathSize;
        if (Succeeded(reader->GetValue(u"Path", path.get(), &pathRead)) && pathRead <= pathSize) {
          context.pathData = path.get();
          context.pathSize = pathRead;
          context.confidentialData = nullptr;
          context.confidentialDataSize = 0;
          uint32_t dataSize = 0;
          if (reader->GetValue(u"ConfidentialInfoData", nullptr, &dataSize) == VEXO_E_MORE_DATA && dataSize > 0) {
            std::unique_ptr<uint8_t[]> data(new uint8_t[dataSize]);
            uint32_t dataRead = dataSize;
            if (Succeeded(reader->GetValue(u"ConfidentialInfoData", data.get(), &dataRead)) && dataRead <= dataSize) {
              context.confidentialData = data.get();
              context.confidentialDataSize = dataRead;
              // Example: with state 2 the record keeps state 2 and gets INDEXED_RESULT (0 when
              // unreadable); with state 0 it becomes 1.
              if (context.state == kStateIndexed) {
                uint32_t indexed = 0;
                uint32_t size = sizeof(indexed);
                if (Failed(reader->GetValue(u"INDEXED_RESULT", &indexed, &size))) indexed = 0;
                context.indexedResult = indexed;
              } else {
                context.state = kStateDelivered;
              }
              // The callback runs only when both the path and the confidential data were read;
              // both buffers are freed at the end of their scopes, so the record's pointers are
              // cleared right after.
              Notify();
            }
            context.confidentialData = nullptr;
          }
        }
        context.pathData = nullptr;
      }
    }
  }

  Analysis::IAnalysisStatusView* rawStatus = nullptr;
  if (Succeeded(analysisEvent->QueryInterface(Analysis::IAnalysisStatusView::kIid,
                                              reinterpret_cast<void**>(&rawStatus))) &&
      rawStatus != nullptr) {
    const auto view = VexoPtr<Analysis::IAnalysisStatusView>::Adopt(rawStatus);
    uint32_t status = 0;
    // A finished status gets one more callback with finished set and a zero data size, whether or
    // not a result came in the same event.
    if (view->GetStatus(&status) && status == Analysis::kAnalysisStatusFinished) {
      context.confidentialDataSize = 0;
      context.finished = 1;
      Notify();
    }
  }
  return true;
}

uint32_t RequestContentAnalysis(const SharedAnalysisServiceHolder& holder, const std::vector<std::u16string>& paths,
                                const AnalysisRequest* request, ContentAnalysisHandle** handle) {
  // Without a service the out handle is left untouched; past that it is nulled first, so every
  // later failure leaves it null.
  const auto service = holder != nullptr ? holder->Service() : nullptr;
  if (service == nullptr) return VEXO_E_FAIL;
  if (handle != nullptr) *handle = nullptr;
  if (handle == nullptr || request == nullptr || request->callback == nullptr || request->context == nullptr) {
    return VEXO_E_FAIL;
  }
  auto* raw = new (std::nothrow)
      CGenericAnalysisBehaviour(holder, request->callback, static_cast<ContentAnalysisResult*>(request->context));
  if (raw == nullptr) return VEXO_E_FAIL;
  const auto behaviour = VexoPtr<CGenericAnalysisBehaviour>::Adopt(raw);
  // The wanted event types are fixed here: 3 and 4 on, 1, 2 and 5 off; the request's own flags are
  // not used.
  behaviour->SetBoolProperty(1, 0);
  behaviour->SetBoolProperty(2, 0);
  behaviour->SetBoolProperty(5, 0);
  behaviour->SetBoolProperty(3, 1);
  behaviour->SetBoolProperty(4, 1);
  // Made before the analysis so that on any early return the unique_ptr and the VexoPtrs release
  // what was taken; the handle gets both references only after Start succeeded.
  auto created = std::make_unique<ContentAnalysisHandle>();
  const auto analysis = VexoPtr<IHostAnalysis>::Adopt(service->CreateAnalysis(kKindContent, behaviour.get()));
  if (analysis == nullptr) return VEXO_E_FAIL;
  // Every path is set as the same text field, in the given order.
  for (const std::u16string& path : paths) analysis->SetText(kTextSubject, path.c_str());
  analysis->SetRequestParameterC(request->kind);
  analysis->SetRequestParameterA(kContentParameterA);
  analysis->SetRequestParameterB(request->parameterB);
  if (!analysis->Start(service.get())) return VEXO_E_FAIL;
  created->behaviour = behaviour;
  created->analysis = analysis;
  *handle = created.release();
  return VEXO_OK;
}

}  // namespace Vexo::Controller
