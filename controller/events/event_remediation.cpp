/*
 * Fills a remediation event from a host notification. Fixed values come first: action id, process
 * and result. Then come the "ActionParams" map and each map of the "ExtendedResult" list.
 * ReadObjectValue fetches object-typed values as the wanted interface and gives the host value
 * back. The entry helpers accept either a simple typed value or a basic value of an exact byte
 * size.
 */
#include "controller/events/event_remediation.h"

#include <cstring>
#include <string_view>

#include "controller/events/notification_reads.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/serializable_map.h"
#include "framework/serializable_readers.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"
#include "framework/vexo_serializable.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// Status for a value that exists but is not an object; its high bit makes it negative as int32,
// which the list check below treats as failure.
constexpr uint32_t kNotAnObject = 0x80000000;

// The framework object of a type-8 value asked for `Interface`: the GetValue
// status, or kNotAnObject for a value of another type. The value is given
// back before returning; the object stays counted in `out`.
template <class Interface>
uint32_t ReadObjectValue(HostNotification* notification, const char16_t* name, VexoPtr<Interface>& out) {
  HostValueField value{kHostValueUnset, 0, nullptr};
  uint32_t status = notification->GetValue(name, &value);
  if (status != 0) return status;
  // Taken only when the data is exactly one interface pointer; that pointer is read from the data
  // and queried for Interface.
  if (value.type == kHostValueObject && value.data != nullptr && value.size == kHostValueObjectSize) {
    out.QueryFrom(*static_cast<IVexoSerializable* const*>(value.data));
  } else {
    status = kNotAnObject;
  }
  // Reached only after GetValue succeeded, so the value is given back both when it was an object
  // and when it was not.
  notification->FreeValue(&value);
  return status;
}

bool HasTypeName(IVexoSerializable* value, std::u16string_view typeName) {
  const char16_t* name = value->GetTypeName();
  // A null type name counts as a mismatch.
  return name != nullptr && typeName == name;
}

// The bytes of a basic value when it holds exactly `size` of them.
const uint8_t* BasicValueOfSize(IVexoSerializable* value, uint32_t size, VexoPtr<IBasicVexoSerializable>& basic) {
  // Null when the query fails or the size differs; for example a 4-byte basic "ProcessPID" leaves
  // the id at 0.
  if (Failed(basic.QueryFrom(value)) || basic == nullptr || basic->GetSize() != size) return nullptr;
  return basic->GetData();
}

// "ProcessPID" of an extended result: a simple u64 value, or a basic value
// of 8 bytes.
uint64_t EntryProcessId(IVexoSerializableMap* map) {
  VexoPtr<IVexoSerializable> value;
  uint64_t id = 0;
  if (Failed(GetMapValueForText(map, u"ProcessPID", value.Receive())) || value == nullptr) return id;
  // The simple u64 type is tried first; any other value must be a basic one of exactly 8 bytes,
  // copied raw.
  if (HasTypeName(value.get(), CSimpleSerializable<uint64_t>::kTypeName)) {
    ReadUInt64FromSerializable(value.get(), &id);
  } else {
    VexoPtr<IBasicVexoSerializable> basic;
    if (const uint8_t* data = BasicValueOfSize(value.get(), sizeof(id), basic); data != nullptr) {
      std::memcpy(&id, data, sizeof(id));
    }
  }
  return id;
}

// "Result" of an extended result: a simple bool value, or the first byte of
// a basic value of 4 bytes.
uint8_t EntryResult(IVexoSerializableMap* map) {
  VexoPtr<IVexoSerializable> value;
  if (Failed(GetMapValueForText(map, u"Result", value.Receive())) || value == nullptr) return 0;
  if (HasTypeName(value.get(), CSimpleSerializable<bool>::kTypeName)) {
    bool flag = false;
    ReadBoolFromSerializable(value.get(), &flag);
    return flag ? 1 : 0;
  }
  VexoPtr<IBasicVexoSerializable> basic;
  const uint8_t* data = BasicValueOfSize(value.get(), 4, basic);
  // Only the first of the four bytes is kept.
  return data != nullptr ? data[0] : 0;
}

// The u64 of "ProcessPUID" when the value offers the simple view with 8
// bytes of value.
uint64_t ActionProcessPuid(IVexoSerializableMap* map) {
  VexoPtr<IVexoSerializable> value;
  uint64_t puid = 0;
  if (Failed(GetMapValueForText(map, u"ProcessPUID", value.Receive())) || value == nullptr) return puid;
  // Not released here; it is used only while `value` holds the object.
  ISimpleSerializable* simple = nullptr;  // an uncounted view
  if (Succeeded(value->QueryInterface(ISimpleSerializable::kIid, reinterpret_cast<void**>(&simple))) &&
      simple != nullptr && simple->GetValueSize() == sizeof(puid) && simple->GetValueData() != nullptr) {
    std::memcpy(&puid, simple->GetValueData(), sizeof(puid));
  }
  return puid;
}

void ReadActionParams(IVexoSerializableMap* map, RemediationActionParams& params) {
  params.processPuid = ActionProcessPuid(map);
  // The capacity in, 16 bytes, bounds what QueryNamedBuffer may write into md5.
  uint32_t size = static_cast<uint32_t>(params.md5.size());
  QueryNamedBuffer(map, u"Md5", params.md5.data(), &size);
  GetMapText(map, u"Path", &params.path);
  QueryInfoDiscardBlob(map, &params.infoDiscard);
  QueryNamedString(map, u"UserName", &params.userName);
}

}  // namespace

void CEventRemediation::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) return;
  // Set before any read, so the type and event id hold even when the reads below fail.
  SetOperationType(kOperationTypeRemediationAction);
  SetEventId(notification->GetEventId());
  ReadFixedExact(notification, u"ActionID", m_actionId);
  uint32_t processId = 0;
  if (ReadFixedExact(notification, u"ProcessPID", processId)) SetProcessKey(processId);
  // When "Result" can't be read, the params and extended results stay unread, though the action id
  // and process key may already be set.
  if (!ReadFixedExact(notification, u"Result", m_result)) return;

  VexoPtr<IVexoSerializableMap> params;
  // Only a zero status is accepted here.
  if (ReadObjectValue(notification, u"ActionParams", params) == 0 && params != nullptr) {
    ReadActionParams(params.get(), m_actionParams);
  }

  VexoPtr<IVexoSerializableList> results;
  const uint32_t listStatus = ReadObjectValue(notification, u"ExtendedResult", results);
  // Any non-negative status is accepted; kNotAnObject and failed reads are negative as int32.
  if (static_cast<int32_t>(listStatus) < 0 || results == nullptr) return;
  for (uint32_t index = 0; index < results->GetCount(); ++index) {
    VexoPtr<IVexoSerializable> element;
    VexoPtr<IVexoSerializableMap> entryMap;
    if (Failed(results->GetAt(index, element.Receive())) || element == nullptr ||
        Failed(entryMap.QueryFrom(element.get())) || entryMap == nullptr) {
      // A bad element ends the loop; entries gathered before it are kept.
      break;
    }
    RemediationResultEntry entry;
    entry.processId = EntryProcessId(entryMap.get());
    GetMapText(entryMap.get(), u"Path", &entry.path);
    entry.result = EntryResult(entryMap.get());
    QueryInfoDiscardBlob(entryMap.get(), &entry.infoDiscard);
    // Each entry overwrites the target path, so the last entry's path is the one left.
    SetTargetPath(entry.path);
    m_extendedResults.push_back(std::move(entry));
  }
}

// Never null: with a null notification the event keeps its defaults, such as action id -1.
std::unique_ptr<CEventBase> CreateEventRemediation(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventRemediation>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
