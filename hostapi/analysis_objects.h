// The analysis service as the behaviour-monitoring controller speaks to it:
// the controller creates an analysis around a behaviour of its own, sets the
// request's parameters on the analysis and starts it; the service calls the
// behaviour back, on its own threads, with analysis events that offer a
// result view (the result's named values) or a status view (finished: 3).
//
// The IOA controller reaches the same service through the narrower shape of
// hostapi/host_analysis_service.h; the two shapes share ids, so they live in
// separate namespaces and a stand-in object serves one of them.
#pragma once

#include <cstdint>

#include "framework/reference_buffer.h"
#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

namespace Vexo::Analysis {

inline constexpr uint32_t kAnalysisStatusFinished = 3;
inline constexpr uint32_t kAnalysisStateEnded = 4;

// The named values of one result. With a null buffer it answers 0x80000105
// and the value's size; a negative code means absent or unreadable.
class IResultPropertyReader : public IVexoInterface {
 public:
  virtual uint32_t GetValue(const char16_t* name, void* buffer, uint32_t* size) = 0;

 protected:
  ~IResultPropertyReader() = default;
};

// What a result view summarises; the text and both numbers are the host's.
struct AnalysisResultSummary {
  const char16_t* text = nullptr;
  uint32_t number1 = 0;
  IResultPropertyReader* reader = nullptr;
  uint32_t number2 = 0;
};

class IAnalysisResultView : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{20432EE8-4A1C-6EA7-9787-8095542CDFE5}");
  virtual uint32_t GetItemCount() = 0;
  // Not counted: valid while the event is.
  virtual IVexoInterface* GetItem(uint32_t index) = 0;
  virtual void GetSummary(AnalysisResultSummary* summary) = 0;

 protected:
  ~IAnalysisResultView() = default;
};

class IAnalysisStatusView : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{FE711F55-4C97-810D-AFBE-B7BC95DF2D4D}");
  virtual bool GetStatus(uint32_t* status) = 0;

 protected:
  ~IAnalysisStatusView() = default;
};

// The requester's sink for results (implemented by the controller core).
class IBehaviourActuationCallback : public IVexoInterface {
 public:
  virtual void OnAnalysisFinished() = 0;
  virtual void OnResultItem(const AnalysisResultSummary* summary, IVexoInterface* item) = 0;
  virtual void OnResultItemsEnd(const AnalysisResultSummary* summary) = 0;

 protected:
  ~IBehaviourActuationCallback() = default;
};

// The requester's behaviour: numbered properties the service reads, and the
// call-back with each analysis event.
class IAnalysisBehaviour : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{A7C79B48-443C-2299-B029-81A438A3CC57}");
  virtual bool GetBoolProperty(uint32_t id, uint8_t* value) = 0;
  virtual bool SetBoolProperty(uint32_t id, uint8_t value) = 0;
  virtual bool GetUIntProperty(uint32_t id, uint32_t* value) = 0;
  virtual bool SetUIntProperty(uint32_t id, uint32_t value) = 0;
  virtual bool ReservedOperationA(uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual bool ReservedOperationB(uint32_t a, uint32_t b) = 0;
  virtual bool LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) = 0;

 protected:
  virtual ~IAnalysisBehaviour() = default;
};

class IHostAnalysisService;

// One analysis, made by the service around a behaviour.
class IHostAnalysis : public IVexoInterface {
 public:
  virtual bool SetText(uint32_t id, const char16_t* text) = 0;
  virtual bool Start(IHostAnalysisService* service) = 0;
  virtual bool Cancel() = 0;
  virtual bool GetState(uint32_t* state) = 0;
  virtual void SetRequestParameterA(uint32_t value) = 0;
  virtual void SetRequestParameterB(uint32_t value) = 0;
  virtual void SetRequestParameterC(uint32_t value) = 0;
  virtual void SetIdNumber(const VexoIID& id, uint32_t value) = 0;
  virtual void SetBuffer(uint32_t id, IVexoBuffer* buffer) = 0;
  virtual void SetIdText(const VexoIID& id, const char16_t* text) = 0;

 protected:
  ~IHostAnalysis() = default;
};

class IHostAnalysisService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{0AC21154-468A-8D05-64A7-D480990016D2}");
  // Counted for the caller; null when the service makes none.
  virtual IHostAnalysis* CreateAnalysis(uint32_t kind, IAnalysisBehaviour* behaviour) = 0;

 protected:
  ~IHostAnalysisService() = default;
};

}  // namespace Vexo::Analysis
