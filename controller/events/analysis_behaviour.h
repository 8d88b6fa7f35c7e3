// The controller's analysis behaviour and, at the same time, the record of
// one analysis result: the numbered properties the service reads and the
// result's values (hashes, classification, detection and malware ids, PE
// facts, cloud scores) read from the result's property reader, which is kept
// for later named reads. Every result item goes on to an optional sink.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "framework/reference_buffer.h"
#include "framework/vexo_ptr.h"
#include "hostapi/analysis_objects.h"

namespace Vexo::Controller {

using Analysis::AnalysisResultSummary;
using Analysis::IAnalysisBehaviour;
using Analysis::IBehaviourActuationCallback;
using Analysis::IResultPropertyReader;

class CAnalysisBehaviourBase : public Vexo::VexoObject<CAnalysisBehaviourBase, IAnalysisBehaviour> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IAnalysisBehaviour>>;

  // Properties, in three separate kinds.
  static constexpr uint32_t kBufferCiVector = 10;
  static constexpr uint32_t kUIntRecommended = 16;
  static constexpr uint32_t kBoolDetEvenDiscard = 17;

  CAnalysisBehaviourBase() = default;

  bool GetBoolProperty(uint32_t id, uint8_t* value) override;
  bool SetBoolProperty(uint32_t id, uint8_t value) override;
  bool GetUIntProperty(uint32_t id, uint32_t* value) override;
  bool SetUIntProperty(uint32_t id, uint32_t value) override;
  bool ReservedOperationA(uint32_t, uint32_t, uint32_t) override { return false; }
  bool ReservedOperationB(uint32_t, uint32_t) override { return false; }
  bool LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) override;

  // When held, the buffer with a reference for the caller.
  bool GetBufferProperty(uint32_t id, IVexoBuffer** buffer);
  // A copy of the bytes; false (and nothing held under the id) for null data,
  // a size of 0 or no memory.
  bool SetBufferProperty(uint32_t id, const uint8_t* data, uint32_t size);

  virtual uint8_t IsMWClass30() { return m_mwClass30; }
  virtual uint8_t IsCertified() { return m_certified; }
  virtual bool GetMd5(uint8_t out[16]);
  virtual bool GetBlake2s(uint8_t out[32]);
  virtual bool GetSha256(uint8_t out[32]);
  virtual uint32_t GetMWClass() { return m_mwClass; }
  virtual uint32_t GetDetectionID() { return m_detectionId; }
  virtual uint32_t GetMalwareID() { return m_malwareId; }
  virtual uint32_t GetRecommended() { return m_recommended; }
  virtual uint8_t GetDetEvenDiscard() { return m_detEvenDiscard; }
  // A named read from the kept reader: 0x80000000 without one, else the
  // reader's code, with the value's size written back.
  virtual uint32_t GetResultValue(const char16_t* name, void* buffer, uint32_t* size);
  // Keeps a reference to the new sink (may be null), releasing the old one.
  void SetResultSink(IBehaviourActuationCallback* sink);

 protected:
  ~CAnalysisBehaviourBase() override;

  VexoPtr<IBehaviourActuationCallback> Sink() const { return m_sink; }
  void ClearSink() { m_sink = nullptr; }

 private:
  std::map<uint32_t, uint8_t> m_boolProperties;
  std::map<uint32_t, uint32_t> m_uintProperties;
  std::map<uint32_t, VexoPtr<IVexoBuffer>> m_bufferProperties;
  uint8_t m_mwClass30 = 0;
  uint8_t m_certified = 0;
  std::array<uint8_t, 16> m_md5{};
  bool m_hasMd5 = false;
  std::array<uint8_t, 32> m_blake2s{};
  bool m_hasBlake2s = false;
  std::array<uint8_t, 32> m_sha256{};
  bool m_hasSha256 = false;
  uint8_t m_detEvenDiscard = 0;
  uint32_t m_mwClass = 0;
  uint32_t m_detectionId = 0;
  uint32_t m_malwareId = 0;
  uint32_t m_recommended = 0xFFFFFFFF;
  VexoPtr<IResultPropertyReader> m_reader;
  VexoPtr<IBehaviourActuationCallback> m_sink;
};

}  // namespace Vexo::Controller
