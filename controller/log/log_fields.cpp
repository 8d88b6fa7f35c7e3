#include "controller/log/log_fields.h"

#include <cstdio>

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/log/log_seams.h"
#include "controller/util/time/time_text.h"
#include "framework/config_access.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kItemUserNamesEnabled = 0x01012022;
constexpr uint32_t kItemClockMode = 0x0400972C;
constexpr uint64_t kClockItemBit = 1ull << 37;
constexpr uint64_t kRecordFlagsOnLines = 0x0000014C3A78CFFBull;
constexpr uint64_t kOperationFlagsOnLines = 0x00000112C0003800ull;

struct ExtraCodeRow {
  int32_t index;
  uint32_t first;
  uint32_t second;
};

constexpr ExtraCodeRow kExtraCodes[] = {
    {-2, 0xFF03FFFF, 0xFFFF05FF},  {-3, 0xFF04FFFF, 0xFFFF07FF},  {-4, 0xFF06FFFF, 0xFFFF06FF},
    {-5, 0xFF08FFFF, 0xFFFF1AFF},  {-6, 0xFF09FFFF, 0xFFFF0BFF},  {-7, 0xFF0AFFFF, 0xFFFF09FF},
    {-8, 0xFF0CFFFF, 0xFFFF0DFF},  {-9, 0xFF0DFFFF, 0xFFFF04FF},  {-10, 0xFF0EFFFF, 0xFFFF03FF},
    {-11, 0xFF81FFFF, 0xFFFF01FF}, {-12, 0xFF82FFFF, 0xFFFF0AFF}, {-13, 0xFF83FFFF, 0xFFFF16FF},
    {-14, 0xFF84FFFF, 0xFFFF0FFF}, {-15, 0xFF85FFFF, 0xFFFF10FF}, {-16, 0xFF86FFFF, 0xFFFF12FF},
    {-17, 0xFF87FFFF, 0xFFFF15FF}, {-18, 0xFF88FFFF, 0xFFFF2FFF}, {-19, 0xFF89FFFF, 0xFFFFC2FF},
    {-20, 0xFFD0FFFF, 0xFFFFB3FF}, {-21, 0xFFD1FFFF, 0xFFFFB4FF}, {-22, 0xFFD2FFFF, 0xFFFFB5FF},
    {-23, 0xFFD3FFFF, 0xFFFFB6FF}, {-24, 0xFFD4FFFF, 0xFFFFB7FF}, {-25, 0xFFD5FFFF, 0xFFFFB2FF},
    {-26, 0xFFD6FFFF, 0xFFFFB1FF}, {-27, 0xFFD7FFFF, 0xFFFFB0FF},
};

}  // namespace

EventDateTime FormatEventDateTime(int64_t logStamp, uint64_t eventFileTime, uint32_t code,
                                  IConfigurable* configuration) {
  EventDateTime times;
  times.code = code;
  // The event time first: its fallback also turns the log time away from
  // the stamp-item form.
  times.isoTime = FormatIsoTimeField(times.code, eventFileTime);
  times.logTime = FormatLogTimeField(times.code, logStamp, configuration);
  return times;
}

EventDateTime GetEventDateTime(const COperationInfoBase& operation, IConfigurable* configuration) {
  return FormatEventDateTime(static_cast<int64_t>(operation.GetEventUnixNanoseconds()),
                             operation.GetEventFileTime(), operation.GetEventTimeSource(), configuration);
}

std::u16string GetLogUserName(std::u16string_view user, IConfigurable* configuration) {
  bool enabled = true;
  if (configuration != nullptr && static_cast<int32_t>(GetConfigBoolValue(configuration, 0, kItemUserNamesEnabled, &enabled)) < 0) {
    enabled = true;  // an unreadable item counts as on
  }
  if (!enabled) return u"DISABLED";
  if (user.empty() || user == u"<unknown>\\<unknown>") return u"NT_AUTHORITY\\SYSTEM";
  return std::u16string(user);
}

int32_t MapExtraCodeToIndex(uint32_t code) {
  if (code == 0 || code == 0xFFFFFFFF) return 0;
  for (const ExtraCodeRow& row : kExtraCodes) {
    if (row.first == code || row.second == code) return row.index;
  }
  return -1;
}

std::string FormatIntField(int32_t extraCode, uint32_t extraValue) {
  const int32_t index = MapExtraCodeToIndex(static_cast<uint32_t>(extraCode));
  return index != 0 ? std::to_string(index) : std::to_string(extraValue);
}

uint64_t MergeLogFlags(uint64_t recordFlags, uint64_t operationFlags) {
  return (recordFlags & kRecordFlagsOnLines) | (operationFlags & kOperationFlagsOnLines);
}

uint64_t ApplyClockItemBit(uint64_t flags, IConfigurable* configuration) {
  uint32_t mode = 0;
  if (configuration == nullptr || static_cast<int32_t>(GetConfigUIntValue(configuration, kItemClockMode, &mode)) < 0) mode = 0;
  if (mode == 1 || mode == 2) return flags | kClockItemBit;
  if (mode == 0) return flags & ~kClockItemBit;
  return flags;
}

std::string Md5HexText(const std::array<uint8_t, 16>& md5) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (size_t index = 0; index < md5.size(); ++index) {
    text[2 * index] = kDigits[md5[index] >> 4];
    text[2 * index + 1] = kDigits[md5[index] & 0xF];
  }
  return text;
}

std::string RecordMd5Text(FileRecord* record) {
  if (record == nullptr) return std::string(32, '0');
  return Md5HexText(TheOperationServices().FileRecordMd5(record));
}

uint32_t RecordStatusField(FileRecord* record) {
  if (record == nullptr) return 0;
  const uint32_t status = TheOperationServices().FileRecordClass(record);
  return status < 15 ? status : 0;
}

}  // namespace Vexo::Controller

namespace Vexo::Controller {

std::u16string GetOperationTargetText(COperationInfoBase& operation, uint32_t operationType) {
  const CEventBase* event = operation.GetEvent();
  if (event == nullptr) return {};
  switch (operationType) {
    case 11:
    case 12:
    case 68:
    case 69: return event->GetTargetPath() + u"?" + event->GetRegistryValueName() + u"=" + RegistryValueText(operation);
    case 25: return event->GetTargetPath() + u"\\" + event->GetRegistryValueName();
    default: return operation.GetCanonicalPath();
  }
}

}  // namespace Vexo::Controller
