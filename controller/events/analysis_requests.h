// The controller's requests to the host's analysis service: goodware
// requests about files, buffer requests, requests with an information block,
// operation and script-buffer requests, and the numbered fields of the
// results a goodware behaviour collected.
//
// The service holder is shared (counted): every request and every behaviour
// the host may still call holds it, so the controller's stop can mark it
// unavailable and drop its own reference while requests are in flight. A
// waiting request sees the mark within one second, cancels its analysis and
// gives it at most eight more seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/events/analysis_behaviour.h"
#include "framework/vexo_ptr.h"
#include "hostapi/analysis_objects.h"
#include "platform/os/clock_event.h"

namespace Vexo::Controller {

using Analysis::IHostAnalysis;
using Analysis::IHostAnalysisService;

class AnalysisServiceHolder {
 public:
  AnalysisServiceHolder() = default;
  AnalysisServiceHolder(const AnalysisServiceHolder&) = delete;
  AnalysisServiceHolder& operator=(const AnalysisServiceHolder&) = delete;

  // Keeps the service (null: none) and makes the holder available.
  void Bind(IHostAnalysisService* service);
  // From now on unavailable; the service is released (requests in flight
  // keep their own reference to it).
  void MarkUnavailable();
  // Available for `limitMs` more of the process clock at most: from then on
  // every wait on the service ends and no request is made, as after
  // MarkUnavailable (which releases the service).
  void LimitAvailability(uint32_t limitMs);
  bool IsAvailable() const;
  // The service, counted; null when there is none or after the stop.
  VexoPtr<IHostAnalysisService> Service() const;

 private:
  std::atomic<bool> m_unavailable{true};
  // Monotonic milliseconds from which the holder counts as unavailable; 0:
  // no such limit.
  std::atomic<uint64_t> m_availableUntil{0};
  mutable std::mutex m_mutex;
  VexoPtr<IHostAnalysisService> m_service;
};

using SharedAnalysisServiceHolder = std::shared_ptr<AnalysisServiceHolder>;

// Keeps one result record per delivered result and sets its wait event when
// the service reports the analysis finished. The result accessors answer
// from the first result.
class CAnalysisBehaviourGoodware : public CAnalysisBehaviourBase {
 public:
  CAnalysisBehaviourGoodware() = default;

  bool LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) override;

  uint8_t IsMWClass30() override;
  uint8_t IsCertified() override;
  uint8_t GetDetEvenDiscard() override;
  bool GetMd5(uint8_t out[16]) override;
  bool GetSha256(uint8_t out[32]) override;
  uint32_t GetMWClass() override;
  uint32_t GetDetectionID() override;
  uint32_t GetMalwareID() override;
  uint32_t GetRecommended() override;
  uint32_t GetResultValue(const char16_t* name, void* buffer, uint32_t* size) override;

  uint32_t ResultCount() const;
  VexoPtr<CAnalysisBehaviourBase> ResultAt(uint32_t index) const;
  Os::ClockEvent& WaitEvent() { return m_event; }

 protected:
  ~CAnalysisBehaviourGoodware() override = default;

 private:
  VexoPtr<CAnalysisBehaviourBase> First() const;

  Os::ClockEvent m_event{Os::ClockEvent::ResetMode::Manual};
  mutable std::mutex m_resultsMutex;  // appended on the host's thread
  std::vector<VexoPtr<CAnalysisBehaviourBase>> m_results;
};

// The behaviour every request makes: it stops delivering to its sink once
// the service holder is gone or unavailable.
class CAnalysisBehaviourGoodware2 final : public CAnalysisBehaviourGoodware {
 public:
  explicit CAnalysisBehaviourGoodware2(SharedAnalysisServiceHolder holder) : m_holder(std::move(holder)) {}

  bool LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) override;

 private:
  ~CAnalysisBehaviourGoodware2() override = default;
  SharedAnalysisServiceHolder m_holder;
};

using AnalysisCallback = void (*)(void* context);

// The caller's description of a goodware or content request.
struct AnalysisRequest {
  uint32_t kind = 3;
  uint32_t number1 = 0;
  uint32_t number2 = 0;
  uint32_t number3 = 0;
  uint32_t parameterB = 0;
  AnalysisCallback callback = nullptr;
  void* context = nullptr;
  uint8_t wantsType5 = 0;
  uint8_t wantsType2 = 0;
  uint8_t wantsType1 = 0;
  uint8_t wantsType3 = 0;
  uint8_t wantsType4 = 0;
  uint8_t sendFlagE = 0;
  uint8_t sendFlagF = 0;
  uint8_t sendFlagG = 0;
  std::u16string text1;
  std::u16string text2;
};

void InitAnalysisRequest(AnalysisRequest* request);

// The request record as the bytes a buffer request hands the host in place
// of a text: kind, the three numbers and parameter B (u32 each), the eight
// flag bytes in field order, then each text as a u32 count of UTF-16 units
// and its units, all little-endian. The callback and its context stay in
// this process and are not part of it.
std::vector<uint8_t> AnalysisRequestBytes(const AnalysisRequest& request);

// The wait limits of the requests that wait, on the process clock.
inline constexpr uint32_t kAnalysisWaitStepMs = 1000;
inline constexpr uint32_t kAnalysisCancelGraceMs = 8000;
inline constexpr uint32_t kBufferAnalysisLimitMs = 600'000;
inline constexpr uint32_t kInfoAnalysisLimitMs = 600'000;

// 0 when the behaviour holds a result at the end, else 0x80000000.
uint32_t SubmitGoodwareAnalysis(const SharedAnalysisServiceHolder& holder, const std::u16string& path, uint32_t kind,
                                uint32_t parameterA, const AnalysisRequest* request,
                                CAnalysisBehaviourGoodware* behaviour);

// 0x80000104 without an available service; 0 and the behaviour (the
// caller's reference) when a result arrived; else the failure code.
uint32_t RequestGoodwareAnalysis(const SharedAnalysisServiceHolder& holder, const char16_t* path, uint32_t kind,
                                 uint32_t parameterA, const AnalysisRequest* request,
                                 CAnalysisBehaviourGoodware2** behaviour);

// 0 and the behaviour (the caller's reference) when a result arrived within
// the limit, else 0x80000000 (the out pointer null, or untouched without a
// service).
uint32_t RequestBufferAnalysis(const SharedAnalysisServiceHolder& holder, const char16_t* text, const uint8_t* data,
                               uint32_t size, uint32_t parameterA, const AnalysisRequest* request,
                               CAnalysisBehaviourGoodware2** behaviour);

// 0 once the analysis was started, whether or not a result came in time.
uint32_t RequestAnalysisWithInfo(const SharedAnalysisServiceHolder& holder, const char16_t* text, uint32_t infoNumber,
                                 const uint8_t* data, uint32_t size, uint32_t parameterB);

// Whether the analysis was started; results go to the sink.
bool RequestOperationAnalysis(const SharedAnalysisServiceHolder& holder, const char16_t* text, uint32_t parameterB,
                              IBehaviourActuationCallback* sink);

// Whether the analysis was started; nothing waits for it.
bool RequestAmsiBufferAnalysis(const SharedAnalysisServiceHolder& holder, const uint8_t* data, uint32_t size);

// Field `field` (0-31) of the result at `index`.
uint32_t GetAnalysisResultField(CAnalysisBehaviourGoodware* behaviour, uint32_t index, uint32_t field, void* out,
                                uint32_t* size);

}  // namespace Vexo::Controller
