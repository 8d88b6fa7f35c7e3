#include "controller/operations/file_knowledge_record.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "controller/events/notification_reads.h"
#include "controller/events/typed_value_read.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kNotAvailable = 0x80000104;

// The sizes a value can really have, which bound what a host's answer may
// make the reader allocate: a text (the publisher, a path) is at most the
// longest Windows path, 32767 units and its NUL; the confidential-data block
// of the known layout has 2354 bytes, and later layouts get room up to
// 64 KiB. A larger answer leaves its field empty.
constexpr uint32_t kLongestResultTextBytes = (32767 + 1) * 2;
constexpr uint32_t kLongestConfidentialBlockBytes = 64 * 1024;

bool Usable(const SharedAnalysisServiceHolder& holder) { return holder != nullptr && holder->IsAvailable(); }

// One number field of the first result, given in 1 or 4 bytes; 0 when it
// was read. The reader answers success and writes nothing for a value the
// result lacks, so the field is read into two differently filled buffers:
// when both keep their filling, the value is absent.
uint32_t ReadNumber(CAnalysisBehaviourGoodware* result, uint32_t field, uint32_t& out) {
  uint8_t zeros[4] = {0, 0, 0, 0};
  uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t size = sizeof zeros;
  uint32_t status = GetAnalysisResultField(result, 0, field, zeros, &size);
  if (static_cast<int32_t>(status) < 0) return status;
  if (size != 1 && size != 4) return VEXO_E_FAIL;
  uint32_t secondSize = sizeof ones;
  status = GetAnalysisResultField(result, 0, field, ones, &secondSize);
  if (static_cast<int32_t>(status) < 0) return status;
  if (std::memcmp(zeros, ones, size) != 0) return VEXO_E_FAIL;  // absent
  if (size == 1) {
    out = zeros[0];
  } else {
    std::memcpy(&out, zeros, 4);
  }
  return VEXO_OK;
}

template <typename T>
uint32_t ReadField(CAnalysisBehaviourGoodware* result, uint32_t field, T& out) {
  uint32_t number = 0;
  const uint32_t status = ReadNumber(result, field, number);
  if (status == VEXO_OK) out = static_cast<T>(number);
  return status;
}

// A text field: asked for its size first, then read into a buffer of that
// size (and room for a NUL); empty on any failure, for a size beyond the
// longest text, and for a read that says it wrote more than the buffer
// holds.
std::u16string ReadResultText(CAnalysisBehaviourGoodware* result, uint32_t field) {
  uint32_t size = 0;
  if (GetAnalysisResultField(result, 0, field, nullptr, &size) != VEXO_E_MORE_DATA || size == 0 ||
      size > kLongestResultTextBytes) {
    return {};
  }
  try {
    std::vector<uint8_t> buffer(size_t{size} + 2, 0);
    uint32_t read = size;
    if (static_cast<int32_t>(GetAnalysisResultField(result, 0, field, buffer.data(), &read)) < 0 || read > size) {
      return {};
    }
    std::u16string text;
    for (uint32_t index = 0; index + 1 < read; index += 2) {
      const char16_t unit = static_cast<char16_t>(buffer[index] | buffer[index + 1] << 8);
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// The confidential-data block: asked for its size first, then read into a
// block of that size; empty on any failure, for a size beyond the block's
// room and without memory.
std::vector<uint8_t> ReadConfidentialBlock(CAnalysisBehaviourGoodware* result) {
  constexpr uint32_t kField = 14;
  uint32_t size = 0;
  if (GetAnalysisResultField(result, 0, kField, nullptr, &size) != VEXO_E_MORE_DATA || size == 0 ||
      size > kLongestConfidentialBlockBytes) {
    return {};
  }
  try {
    std::vector<uint8_t> block(size);
    uint32_t read = size;
    if (static_cast<int32_t>(GetAnalysisResultField(result, 0, kField, block.data(), &read)) < 0 || read > size) {
      return {};
    }
    block.resize(read);
    return block;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

template <size_t N>
void ReadBytes(CAnalysisBehaviourGoodware* result, uint32_t field, std::array<uint8_t, N>& out) {
  std::array<uint8_t, N> bytes{};
  uint32_t size = N;
  if (static_cast<int32_t>(GetAnalysisResultField(result, 0, field, bytes.data(), &size)) >= 0 && size == N) {
    out = bytes;
  }
}

// A byte-block value of exactly N bytes into `out`; anything else (absent,
// another size, another type) leaves it.
template <size_t N>
void ReadNotificationBytes(HostNotification* notification, const char16_t* name, std::array<uint8_t, N>& out) {
  const std::optional<TypedValue> value = ReadTypedValue(notification, name);
  if (!value || value->type != kHostValueBytes || value->bytes.size() != N) return;
  std::copy(value->bytes.begin(), value->bytes.end(), out.begin());
}

// A fixed number of `width` bytes (4 or 1) into `target`; true when read.
bool ReadNotificationNumber(HostNotification* notification, const char16_t* name, void* target, uint32_t width) {
  if (width == 4) return ReadFixedExact(notification, name, *static_cast<uint32_t*>(target));
  return ReadFixedExact(notification, name, *static_cast<uint8_t*>(target));
}

}  // namespace

uint32_t ReadFileKnowledgeFromNotification(HostNotification* notification, FileKnowledgeRecord& record) {
  if (notification == nullptr) {
    ComputeFileKnowledgeFlags(record, 0, 0);
    return VEXO_OK;
  }
  uint32_t present = 0;
  uint32_t extraPresent = 0;
  if (ReadFixedExact(notification, u"ANALYSIS_RESULT_FINALTECH", record.finalTech)) {
    ReadFixedExact(notification, u"MWClass", record.mwClass);
  }
  ReadFixedExact(notification, u"DetectionID", record.detectionId);
  ReadFixedExact(notification, u"MalwareID", record.malwareId);
  ReadFixedExact(notification, u"MWType", record.mwType);
  if (ReadFixedExact(notification, u"ANALYSIS_RESULT_RECOMMENDED", record.recommended)) {
    present |= 0x240;
    extraPresent |= 0x4;
  }
  struct NamedField {
    const char16_t* name;
    uint32_t presentBit;
    uint32_t extraBit;
    void* target;
    uint32_t width;
  };
  const NamedField fields[] = {
      {u"SAMPLE_NOTIFICATION_PESUBSYSTEM", 0x2, 0, &record.peSubsystem, 4},
      {u"SAMPLE_NOTIFICATION_PEISRESOURCESDLL", 0x8, 0, &record.peIsResourcesDll, 4},
      {u"ISSERIALIZER", 0x100000, 0, &record.isSerializer, 1},
      {u"SAMPLE_NOTIFICATION_PEISNETNATIVE", 0x80000, 0, &record.peIsNetNative, 1},
      {u"DetEvenDiscard", 0x80, 0, &record.detEvenDiscard, 1},
      {u"CloudExtendedInfo", 0x20, 0, &record.cloudExtendedInfo, 4},
      {u"SFXType", 0x1, 0, &record.sfxType, 4},
      {u"HasMacros", 0x2000000, 0, &record.hasMacros, 1},
      {u"SAMPLE_NOTIFICATION_PEARM", 0x8000000, 0, &record.peArm, 1},
      {u"IsExePacker", 0, 0x8, &record.isExePacker, 1},
      {u"ANALYSIS_RESULT_CERTIFIED_BY_TARSK", 0, 0x40, &record.certified, 1},
  };
  for (const NamedField& field : fields) {
    if (!ReadNotificationNumber(notification, field.name, field.target, field.width)) continue;
    present |= field.presentBit;
    extraPresent |= field.extraBit;
  }
  for (auto [name, text] :
       {std::pair{u"Publisher", &record.publisher}, std::pair{u"SuspiciousPath", &record.suspiciousPath}}) {
    const std::optional<TypedValue> value = ReadTypedValue(notification, name);
    if (!value || value->type != kHostValueText || value->bytes.size() > kLongestResultTextBytes) continue;
    std::u16string read(value->bytes.size() / 2, u'\0');
    std::memcpy(read.data(), value->bytes.data(), read.size() * 2);
    read.resize(std::char_traits<char16_t>::length(read.c_str()));
    if (!read.empty()) *text = std::move(read);
  }
  ReadNotificationBytes(notification, u"Md5", record.md5);
  ReadNotificationBytes(notification, u"BLAKE2S", record.blake2s);
  ReadNotificationBytes(notification, u"SHA256", record.sha256);
  record.cloudResultCode = -1;
  record.cloudCommTime = 0;
  ReadFixedExact(notification, u"ANALYSIS_RESULT_VORMEL_RESULTCODE", record.cloudResultCode);
  ReadFixedExact(notification, u"ANALYSIS_RESULT_VORMEL_COMMTIME", record.cloudCommTime);
  uint32_t indexed = 0;
  if (ReadFixedExact(notification, u"INDEXED_RESULT", indexed)) record.indexedResult = indexed != 0;
  const std::optional<TypedValue> block = ReadTypedValue(notification, u"ConfidentialInfoData");
  if (block && block->type == kHostValueBytes && !block->bytes.empty() &&
      block->bytes.size() <= kLongestConfidentialBlockBytes) {
    record.confidentialData = block->bytes;
  }
  ComputeFileKnowledgeFlags(record, present, extraPresent);
  return VEXO_OK;
}

void InitFileKnowledgeRecord(FileKnowledgeRecord& record) { record = FileKnowledgeRecord{}; }

void ComputeFileKnowledgeFlags(FileKnowledgeRecord& record, uint32_t presentMask, uint32_t extraPresentMask) {
  record.presentMask = presentMask;
  record.extraPresentMask = extraPresentMask;
  uint32_t flags = 0;
  const auto when = [&](uint32_t bit, bool holds) {
    if ((presentMask & bit) != 0 && holds) flags |= bit;
  };
  when(0x40, record.recommended == 2);
  when(0x2, record.peSubsystem == 2);
  when(0x8, record.peIsResourcesDll == 1);
  when(0x100000, record.isSerializer == 1);
  when(0x80000, record.peIsNetNative == 1);
  when(0x80, record.detEvenDiscard == 1);
  when(0x20, (record.cloudExtendedInfo & 0x8) != 0);
  when(0x1, record.sfxType != 0);
  when(0x2000000, record.hasMacros != 0);
  when(0x8000000, record.peArm != 0);
  record.flags = flags;
  uint32_t extra = 0;
  if ((extraPresentMask & 0x4) != 0 && record.recommended == 9) extra |= 0x4;
  if ((extraPresentMask & 0x8) != 0 && record.isExePacker != 0) extra |= 0x8;
  if ((extraPresentMask & 0x40) != 0 && record.certified == 1) extra |= 0x40;
  record.extraFlags = extra;
}

uint32_t ReadFileKnowledgeRecord(const SharedAnalysisServiceHolder& holder, CAnalysisBehaviourGoodware* result,
                                 FileKnowledgeRecord& record) {
  if (!Usable(holder) || result == nullptr) {
    ComputeFileKnowledgeFlags(record, 0, 0);
    return kNotAvailable;
  }
  uint32_t present = 0;
  uint32_t extraPresent = 0;

  // The required fields, in order.
  uint32_t status = ReadField(result, 6, record.finalTech);
  if (static_cast<int32_t>(status) >= 0) status = ReadField(result, 5, record.mwClass);
  if (static_cast<int32_t>(status) >= 0) status = ReadField(result, 0, record.detectionId);
  if (static_cast<int32_t>(status) >= 0) status = ReadField(result, 1, record.malwareId);
  if (static_cast<int32_t>(status) >= 0) status = ReadField(result, 7, record.mwType);

  if (static_cast<int32_t>(status) >= 0) {
    // The optional fields, each with its presence bits.
    if (ReadField(result, 12, record.recommended) == VEXO_OK) {
      present |= 0x240;
      extraPresent |= 0x4;
    }
    struct OptionalField {
      uint32_t field;
      uint32_t presentBit;
      uint32_t extraBit;
      void* target;
      uint32_t width;
    };
    const OptionalField optional[] = {
        // clang-format off
        {2, 0x2, 0, &record.peSubsystem, 4},         {3, 0x8, 0, &record.peIsResourcesDll, 4},
        {13, 0x100000, 0, &record.isSerializer, 1}, {4, 0x80000, 0, &record.peIsNetNative, 1},
        {19, 0x80, 0, &record.detEvenDiscard, 1},   {10, 0x20, 0, &record.cloudExtendedInfo, 4},
        {17, 0x1, 0, &record.sfxType, 4},           {20, 0x2000000, 0, &record.hasMacros, 1},
        {23, 0x8000000, 0, &record.peArm, 1},       {24, 0, 0x8, &record.isExePacker, 1},
        {25, 0, 0x40, &record.certified, 1},
        // clang-format on
    };
    for (const OptionalField& row : optional) {
      uint32_t number = 0;
      if (ReadNumber(result, row.field, number) != VEXO_OK) continue;
      if (row.width == 4) {
        *static_cast<uint32_t*>(row.target) = number;
      } else {
        *static_cast<uint8_t*>(row.target) = static_cast<uint8_t>(number);
      }
      present |= row.presentBit;
      extraPresent |= row.extraBit;
    }
    record.publisher = ReadResultText(result, 8);
    record.suspiciousPath = ReadResultText(result, 21);
  }

  // Always tried.
  ReadBytes(result, 9, record.md5);
  ReadBytes(result, 22, record.blake2s);
  ReadBytes(result, 31, record.sha256);
  ReadField(result, 15, record.cloudResultCode);
  ReadField(result, 18, record.cloudCommTime);
  uint32_t indexed = 0;
  if (ReadField(result, 16, indexed) == VEXO_OK) record.indexedResult = indexed != 0;
  if (std::vector<uint8_t> block = ReadConfidentialBlock(result); !block.empty()) {
    record.confidentialData = std::move(block);
  }
  for (uint32_t index = 0; index < record.resultFields26to30.size(); ++index) {
    ReadField(result, 26 + index, record.resultFields26to30[index]);
  }

  ComputeFileKnowledgeFlags(record, present, extraPresent);
  return status;
}

}  // namespace Vexo::Controller
