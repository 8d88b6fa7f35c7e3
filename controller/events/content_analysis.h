// Content requests: the host's analysis service looks for confidential data
// in files; every delivered result is copied into the caller's record and
// announced through the caller's callback, on the host's thread, and once
// more when the analysis has finished. Nobody waits inside the request.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/events/analysis_requests.h"

namespace Vexo::Controller {

// The caller's record; the bytes are valid only during a callback call.
struct ContentAnalysisResult {
  uint32_t state = 0;  // 2: the caller asks for the indexed result; 1 after a result otherwise
  const uint8_t* confidentialData = nullptr;
  uint32_t confidentialDataSize = 0;
  const uint8_t* pathData = nullptr;
  uint32_t pathSize = 0;
  uint8_t finished = 0;
  uint32_t indexedResult = 0;
};

class CGenericAnalysisBehaviourBase : public IAnalysisBehaviour {
 public:
  bool GetBoolProperty(uint32_t id, uint8_t* value) override;
  bool SetBoolProperty(uint32_t id, uint8_t value) override;
  bool GetUIntProperty(uint32_t, uint32_t*) override { return false; }
  bool SetUIntProperty(uint32_t, uint32_t) override { return false; }
  bool ReservedOperationA(uint32_t, uint32_t, uint32_t) override { return false; }
  bool ReservedOperationB(uint32_t, uint32_t) override { return false; }

 protected:
  ~CGenericAnalysisBehaviourBase() override = default;

 private:
  uint8_t* Field(uint32_t id);

  // Whether event types 1, 2, 5, 3 and 4 are wanted.
  uint8_t m_wantsType1 = 0;
  uint8_t m_wantsType2 = 0;
  uint8_t m_wantsType5 = 0;
  uint8_t m_wantsType3 = 0;
  uint8_t m_wantsType4 = 0;
};

class CGenericAnalysisBehaviour final : public CGenericAnalysisBehaviourBase {
 public:
  CGenericAnalysisBehaviour(SharedAnalysisServiceHolder holder, AnalysisCallback callback,
                            ContentAnalysisResult* context)
      : m_holder(std::move(holder)), m_callback(callback), m_context(context) {}

  void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release() override;
  // Refuses every id, writing nothing.
  uint32_t QueryInterface(VexoIID id, void** out) override { return Vexo::QueryInterfaceNone(id, out); }
  bool LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) override;

  // Null stops further calls.
  void SetCallback(AnalysisCallback callback) { m_callback.store(callback); }

 private:
  ~CGenericAnalysisBehaviour() override = default;
  void Notify();

  std::atomic<uint32_t> m_refCount{1};
  SharedAnalysisServiceHolder m_holder;
  std::atomic<AnalysisCallback> m_callback;
  ContentAnalysisResult* m_context;
};

// The caller's handle of a started content analysis; each pointer holds one
// reference, dropped when the handle goes.
struct ContentAnalysisHandle {
  VexoPtr<CGenericAnalysisBehaviour> behaviour;
  VexoPtr<IHostAnalysis> analysis;
};

// 0 and the handle when the analysis was started; else 0x80000000 and a null
// handle. The request's kind, parameter B, callback and context are used.
uint32_t RequestContentAnalysis(const SharedAnalysisServiceHolder& holder, const std::vector<std::u16string>& paths,
                                const AnalysisRequest* request, ContentAnalysisHandle** handle);

}  // namespace Vexo::Controller
