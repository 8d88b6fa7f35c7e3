/*
 * Fills one analysis result record from a result event. LoadAnalysisResult asks the event for its
 * result view and keeps the view's property reader. It then walks kResultKeys in order, sending
 * each value either to a dedicated member or to the numbered bool, uint or buffer maps. The
 * dedicated members are the hashes with their presence flags, the class, the ids, the certified
 * byte, the recommended value and the discard flag. The get and set methods serve those maps
 * afterwards, and GetResultValue reads further named values from the kept reader. When a sink is
 * set, every item of the view is passed on to it after the values are read, followed by one end
 * call.
 */
#include "controller/events/analysis_behaviour.h"

#include <memory>
#include <new>

namespace Vexo::Controller {

namespace {

// Where a key's value lands. UInt and Bool go only to the numbered maps under ResultKey::property.
// Recommended and DetEvenDiscard go to both a member and a map. The others fill dedicated members.
enum class Target {
  Md5,
  Blake2s,
  Sha256,
  MWClass,
  Certified,
  MalwareId,
  DetectionId,
  UInt,
  Bool,
  CiVector,
  Recommended,
  DetEvenDiscard
};

// bytes is the buffer size offered to the reader, and 0 for the CI vector, whose size is asked of
// the reader first. The certified name appears twice in kResultKeys, so its value lands both in
// m_certified and in bool property 27.
struct ResultKey {
  const char16_t* name;
  uint32_t bytes;
  Target target;
  uint32_t property;  // for UInt and Bool
};

// The values read from every result, in reading order.
constexpr ResultKey kResultKeys[] = {
    {u"Md5", 16, Target::Md5, 0},
    {u"BLAKE2S", 32, Target::Blake2s, 0},
    {u"SHA256", 32, Target::Sha256, 0},
    {u"MWClass", 4, Target::MWClass, 0},
    {u"ANALYSIS_RESULT_CERTIFIED_BY_TARSK", 1, Target::Certified, 0},
    {u"MalwareID", 4, Target::MalwareId, 0},
    {u"DetectionID", 4, Target::DetectionId, 0},
    {u"SAMPLE_NOTIFICATION_PESUBSYSTEM", 4, Target::UInt, 6},
    {u"SAMPLE_NOTIFICATION_PEISRESOURCESDLL", 4, Target::UInt, 7},
    {u"SAMPLE_NOTIFICATION_PEISNETNATIVE", 4, Target::UInt, 8},
    {u"ANALYSIS_RESULT_FINALTECH", 4, Target::UInt, 9},
    {u"ANALYSIS_RESULT_SUBTECHNOLOGY", 4, Target::UInt, 13},
    {u"ISSERIALIZER", 1, Target::Bool, 12},
    {u"HasMacros", 1, Target::Bool, 22},
    {u"SAMPLE_NOTIFICATION_PEARM", 1, Target::Bool, 25},
    {u"IsExePacker", 1, Target::Bool, 26},
    {u"ANALYSIS_RESULT_VORMEL_RESULTCODE", 4, Target::UInt, 19},
    {u"ANALYSIS_RESULT_VORMEL_COMMTIME", 4, Target::UInt, 21},
    {u"SAMPLE_NOTIFICATION_CIVECTOR", 0, Target::CiVector, 10},
    {u"MWType", 4, Target::UInt, 14},
    {u"CloudExtendedInfo", 4, Target::UInt, 15},
    {u"ANALYSIS_RESULT_RECOMMENDED", 4, Target::Recommended, 16},
    {u"DetEvenDiscard", 1, Target::DetEvenDiscard, 17},
    {u"INDEXED_RESULT", 1, Target::Bool, 20},
    {u"SFXType", 4, Target::UInt, 23},
    {u"ANALYSIS_RESULT_CERTIFIED_BY_TARSK", 1, Target::Bool, 27},
    {u"ZT_SCORE_1", 4, Target::UInt, 28},
    {u"ZT_SCORE_2", 4, Target::UInt, 29},
    {u"ZT_SCORE_3", 4, Target::UInt, 30},
    {u"ZT_MULTIPLIER", 4, Target::UInt, 31},
    {u"ZT_VERSION", 4, Target::UInt, 32},
};

// The size goes in as the buffer's capacity; the size the reader writes back is dropped, and
// success is judged by the returned code alone.
bool Read(IResultPropertyReader& reader, const char16_t* name, void* buffer, uint32_t bytes) {
  uint32_t size = bytes;
  return Succeeded(reader.GetValue(name, buffer, &size));
}

}  // namespace

// The buffers are released first, then the sink, then the reader.
CAnalysisBehaviourBase::~CAnalysisBehaviourBase() {
  m_bufferProperties.clear();
  m_sink = nullptr;
  m_reader = nullptr;
}

// A null value pointer only tests whether the id is held.
bool CAnalysisBehaviourBase::GetBoolProperty(uint32_t id, uint8_t* value) {
  const auto found = m_boolProperties.find(id);
  if (found == m_boolProperties.end()) return false;
  if (value != nullptr) *value = found->second;
  return true;
}

// Overwrites any earlier value under the id; it never fails.
bool CAnalysisBehaviourBase::SetBoolProperty(uint32_t id, uint8_t value) {
  m_boolProperties[id] = value;
  return true;
}

bool CAnalysisBehaviourBase::GetUIntProperty(uint32_t id, uint32_t* value) {
  const auto found = m_uintProperties.find(id);
  if (found == m_uintProperties.end()) return false;
  if (value != nullptr) *value = found->second;
  return true;
}

bool CAnalysisBehaviourBase::SetUIntProperty(uint32_t id, uint32_t value) {
  m_uintProperties[id] = value;
  return true;
}

bool CAnalysisBehaviourBase::GetBufferProperty(uint32_t id, IVexoBuffer** buffer) {
  const auto found = m_bufferProperties.find(id);
  // The temporary VexoPtr adds a reference that Detach hands to the caller, while the map keeps
  // its own. A null out pointer gives false even when the id is held.
  if (found == m_bufferProperties.end() || buffer == nullptr) return false;
  *buffer = VexoPtr<IVexoBuffer>(found->second).Detach();
  return true;
}

bool CAnalysisBehaviourBase::SetBufferProperty(uint32_t id, const uint8_t* data, uint32_t size) {
  // Erasing first means a failed Create leaves the id empty rather than holding the old buffer.
  m_bufferProperties.erase(id);
  CVexoReferenceBuffer* buffer = CVexoReferenceBuffer::Create(data, size);
  if (buffer == nullptr) return false;
  // Adopt takes over the reference Create returned, without adding one.
  m_bufferProperties[id] = VexoPtr<IVexoBuffer>::Adopt(buffer);
  return true;
}

bool CAnalysisBehaviourBase::GetMd5(uint8_t out[16]) {
  // Without a read hash, out is left untouched.
  if (!m_hasMd5) return false;
  std::copy(m_md5.begin(), m_md5.end(), out);
  return true;
}

bool CAnalysisBehaviourBase::GetBlake2s(uint8_t out[32]) {
  if (!m_hasBlake2s) return false;
  std::copy(m_blake2s.begin(), m_blake2s.end(), out);
  return true;
}

bool CAnalysisBehaviourBase::GetSha256(uint8_t out[32]) {
  if (!m_hasSha256) return false;
  std::copy(m_sha256.begin(), m_sha256.end(), out);
  return true;
}

uint32_t CAnalysisBehaviourBase::GetResultValue(const char16_t* name, void* buffer, uint32_t* size) {
  // With a null size pointer the reader is offered a capacity of 0.
  if (m_reader == nullptr) return VEXO_E_FAIL;
  uint32_t n = size != nullptr ? *size : 0;
  const uint32_t code = m_reader->GetValue(name, buffer, &n);
  if (size != nullptr) *size = n;
  return code;
}

void CAnalysisBehaviourBase::SetResultSink(IBehaviourActuationCallback* sink) {
  m_sink = VexoPtr<IBehaviourActuationCallback>(sink);
}

bool CAnalysisBehaviourBase::LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t) {
  // Every path returns true. An event without a result view, or a view without a reader, leaves
  // the record unchanged.
  if (analysisEvent == nullptr) return true;
  Analysis::IAnalysisResultView* rawView = nullptr;
  if (Failed(analysisEvent->QueryInterface(Analysis::IAnalysisResultView::kIid, reinterpret_cast<void**>(&rawView))) ||
      rawView == nullptr) {
    return true;
  }
  const auto view = VexoPtr<Analysis::IAnalysisResultView>::Adopt(rawView);
  AnalysisResultSummary summary;
  view->GetSummary(&summary);
  if (summary.reader == nullptr) return true;
  // The reader is replaced only when the view brings a different one, so the kept reference is not
  // dropped and retaken for the same reader.
  if (m_reader.get() != summary.reader) m_reader = VexoPtr<IResultPropertyReader>(summary.reader);
  IResultPropertyReader& reader = *m_reader;

  for (const ResultKey& key : kResultKeys) {
    switch (key.target) {
      case Target::Md5:
        if (Read(reader, key.name, m_md5.data(), key.bytes)) m_hasMd5 = true;
        break;
      case Target::Blake2s:
        if (Read(reader, key.name, m_blake2s.data(), key.bytes)) m_hasBlake2s = true;
        break;
      case Target::Sha256:
        if (Read(reader, key.name, m_sha256.data(), key.bytes)) m_hasSha256 = true;
        break;
      case Target::MWClass:
        // The read's outcome is ignored. On failure m_mwClass keeps its earlier value, and the
        // flag is recomputed from it either way: class 30 gives 1, anything else gives 0.
        Read(reader, key.name, &m_mwClass, key.bytes);
        m_mwClass30 = m_mwClass == 30 ? 1 : 0;
        break;
      case Target::Certified:
        // Like the class, the certified byte and both ids keep their earlier values when the read
        // fails.
        Read(reader, key.name, &m_certified, key.bytes);
        break;
      case Target::MalwareId:
        Read(reader, key.name, &m_malwareId, key.bytes);
        break;
      case Target::DetectionId:
        Read(reader, key.name, &m_detectionId, key.bytes);
        break;
      case Target::UInt: {
        uint32_t value = 0;
        if (Read(reader, key.name, &value, key.bytes)) SetUIntProperty(key.property, value);
        break;
      }
      case Target::Bool: {
        uint8_t value = 0;
        if (Read(reader, key.name, &value, key.bytes)) SetBoolProperty(key.property, value);
        break;
      }
      case Target::Recommended:
        // Recommended stays 0xFFFFFFFF in the member, and absent from the map, until a read
        // succeeds.
        if (Read(reader, key.name, &m_recommended, key.bytes)) SetUIntProperty(key.property, m_recommended);
        break;
      case Target::DetEvenDiscard:
        if (Read(reader, key.name, &m_detEvenDiscard, key.bytes)) SetBoolProperty(key.property, m_detEvenDiscard);
        break;
      case Target::CiVector: {
        uint32_t size = 0;
        // First call with a null buffer: only the size it writes back is used, not its code.
        reader.GetValue(key.name, nullptr, &size);
        if (size == 0) break;
        std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
        if (bytes == nullptr) break;  // skipped without memory
        uint32_t read = size;
        // The check on read rejects a reader that claims more bytes than were allocated.
        if (Succeeded(reader.GetValue(key.name, bytes.get(), &read)) && read <= size) {
          SetBufferProperty(key.property, bytes.get(), read);
        }
        break;
      }
    }
  }

  // Items are forwarded only after all values above are stored, so the sink can already query this
  // record.
  if (m_sink != nullptr) {
    const uint32_t count = view->GetItemCount();
    for (uint32_t index = 0; index < count; ++index) m_sink->OnResultItem(&summary, view->GetItem(index));
    m_sink->OnResultItemsEnd(&summary);
  }
  return true;
}

}  // namespace Vexo::Controller
