// The binary record of an operation: the form in which the queued
// data-control operations are kept in the pending-operations file across a
// restart. No header, length or version: the fields follow each other,
// little-endian, texts as a u32 unit count and the units.
//
// The reader takes the whole record into temporaries and stores it only when
// every field was there: a record cut short or with a text longer than the
// bytes left is refused and the operation keeps its fields, so that the
// pending-file reader drops that record and keeps the ones before it.
#include <algorithm>

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {
namespace {

constexpr size_t kMd5TextUnits = 32;

// An MD5 text goes out as its 32 digits once made, else as the count 0
// alone (made again after reading).
void PutMd5Text(EventWriteStream& stream, const std::array<char16_t, 32>& digits, uint8_t made) {
  if (made == 0) {
    stream.PutU32(0);
    return;
  }
  stream.PutText(std::u16string_view(digits.data(), digits.size()));
}

// Reads an MD5 text: 0 units (not made) or exactly 32; any other count is a
// malformed record.
bool GetMd5Text(EventReadStream& stream, std::array<char16_t, 32>& digits, uint8_t& made) {
  uint32_t count = 0;
  if (!stream.GetU32(count)) return false;
  if (count == 0) {
    made = 0;
    return true;
  }
  std::u16string text;
  if (count != kMd5TextUnits || !stream.GetUnits(text, count)) {
    stream.Fail();
    return false;
  }
  std::copy(text.begin(), text.end(), digits.begin());
  made = 1;
  return true;
}

// A text read into a fresh value (count 0: empty).
bool GetText(EventReadStream& stream, std::u16string& text) {
  text.clear();
  return ReadWideString(stream, text);
}

}  // namespace

uint32_t COperationInfoBase::Serialize(EventWriteStream& stream) {
  stream.PutU32(m_flags);
  if (m_event != nullptr) m_event->Serialize(stream);
  PutMd5Text(stream, m_processMd5Text, m_processMd5TextMade);
  PutMd5Text(stream, m_objectMd5Text, m_objectMd5TextMade);
  stream.PutText(m_secondPath);
  stream.PutU32(m_secondPathKind);
  // A user text settled in the event is the operation's answer too.
  stream.PutText(m_settledUserName != nullptr ? *m_settledUserName : m_userName);
  stream.PutText(m_targetUserName);
  stream.PutText(m_canonicalPath);
  stream.PutText(m_canonicalRenamePath);
  stream.PutText(m_canonicalProcessPath);
  stream.PutText(m_canonicalSecondPath);
  stream.PutU32(m_classification);
  stream.PutU32(static_cast<uint32_t>(m_operationFlags));
  stream.PutU32(static_cast<uint32_t>(m_operationFlags >> 32));
  stream.PutU64(m_pathHash);
  stream.PutU64(m_secondPathHash);
  stream.PutU32(m_decisionWord);
  stream.PutU32(m_fileSizeComputed);
  stream.PutU64(m_fileSize);
  stream.PutU64(m_eventFileTime);
  stream.PutU64(m_eventUnixNanoseconds);
  stream.PutU32(m_eventTimeSource);
  stream.PutU8(m_spareByte);
  // Two byte fields go out widened to 32 bits.
  stream.PutU32(m_logState);
  stream.PutU32(m_monitoringSwitch);
  return 0;
}

uint32_t COperationInfoBase::Deserialize(EventReadStream& stream) {
  // The event is made by the class before reading (its class decides the
  // event's own record).
  if (m_event == nullptr) return kOperationNoEvent;
  struct Fields {
    uint32_t flags = 0;
    std::array<char16_t, 32> processMd5{};
    uint8_t processMd5Made = 0;
    std::array<char16_t, 32> objectMd5{};
    uint8_t objectMd5Made = 0;
    std::u16string secondPath;
    uint32_t secondPathKind = 0;
    std::u16string userName;
    std::u16string targetUserName;
    std::u16string canonicalPath;
    std::u16string canonicalRenamePath;
    std::u16string canonicalProcessPath;
    std::u16string canonicalSecondPath;
    uint32_t classification = 0;
    uint32_t operationFlagsLow = 0;
    uint32_t operationFlagsHigh = 0;
    uint64_t pathHash = 0;
    uint64_t secondPathHash = 0;
    uint32_t decisionWord = 0;
    uint32_t fileSizeKnown = 0;
    uint64_t fileSize = 0;
    uint64_t eventFileTime = 0;
    uint64_t eventUnixNanoseconds = 0;
    uint32_t timeSource = 3;
    uint8_t spareByte = 0;
    uint32_t logState = 0;
    uint32_t monitoringSwitch = 0;
  } f;
  const bool read =
      stream.GetU32(f.flags) && m_event->Deserialize(stream) && GetMd5Text(stream, f.processMd5, f.processMd5Made) &&
      GetMd5Text(stream, f.objectMd5, f.objectMd5Made) && GetText(stream, f.secondPath) &&
      stream.GetU32(f.secondPathKind) && GetText(stream, f.userName) && GetText(stream, f.targetUserName) &&
      GetText(stream, f.canonicalPath) && GetText(stream, f.canonicalRenamePath) &&
      GetText(stream, f.canonicalProcessPath) && GetText(stream, f.canonicalSecondPath) &&
      stream.GetU32(f.classification) && stream.GetU32(f.operationFlagsLow) && stream.GetU32(f.operationFlagsHigh) &&
      stream.GetU64(f.pathHash) && stream.GetU64(f.secondPathHash) && stream.GetU32(f.decisionWord) &&
      stream.GetU32(f.fileSizeKnown) && stream.GetU64(f.fileSize) && stream.GetU64(f.eventFileTime) &&
      stream.GetU64(f.eventUnixNanoseconds) && stream.GetU32(f.timeSource) && stream.GetU8(f.spareByte) &&
      stream.GetU32(f.logState) && stream.GetU32(f.monitoringSwitch);
  if (!read) {
    stream.Fail();
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelWarning, kOperationTraceRecordRefused,
                             "operation record refused: cut short or malformed at byte {}", stream.Position());
    return kOperationNoEvent;
  }
  m_flags = f.flags;
  m_processMd5Text = f.processMd5;
  m_processMd5TextMade = f.processMd5Made;
  m_objectMd5Text = f.objectMd5;
  m_objectMd5TextMade = f.objectMd5Made;
  m_secondPath = std::move(f.secondPath);
  m_userName = std::move(f.userName);
  // A user text read back is the operation's own, not the event's.
  m_settledUserName = nullptr;
  m_targetUserName = std::move(f.targetUserName);
  m_canonicalPath = std::move(f.canonicalPath);
  m_canonicalRenamePath = std::move(f.canonicalRenamePath);
  m_canonicalProcessPath = std::move(f.canonicalProcessPath);
  m_canonicalSecondPath = std::move(f.canonicalSecondPath);
  m_operationFlags = static_cast<uint64_t>(f.operationFlagsHigh) << 32 | f.operationFlagsLow;
  m_pathHash = f.pathHash;
  // A hash of 0 was never computed: it is worked out again when asked.
  m_pathHashComputed = f.pathHash != 0 ? 1 : 0;
  m_secondPathHash = f.secondPathHash;
  m_decisionWord = f.decisionWord;
  m_fileSizeComputed = f.fileSizeKnown != 0 ? 1 : 0;
  m_fileSize = f.fileSize;
  m_eventFileTime = f.eventFileTime;
  m_eventUnixNanoseconds = f.eventUnixNanoseconds;
  m_spareByte = f.spareByte;
  // Stored after the last read; the two widened fields keep their low byte.
  m_secondPathKind = f.secondPathKind;
  m_classification = f.classification;
  m_eventTimeSource = f.timeSource;
  m_logState = static_cast<uint8_t>(f.logState);
  m_monitoringSwitch = static_cast<uint8_t>(f.monitoringSwitch);
  return 0;
}

}  // namespace Vexo::Controller
