/*
 * Keeps telemetry records from creation to sending, and delivers sent records to consumers.
 * CreateRecord puts each record it makes into m_created. SendRecord moves a known record into
 * m_sent and calls every consumer registered for its code. Each public call is written to the call
 * log first. One mutex guards the lists and the scripted answers. Vectors that drop references are
 * declared before the lock, so those references are released only after the lock is given up.
 */
#include "host/record_service.h"

#include <algorithm>

#include "framework/vexo_list.h"

namespace Vexo::Host {

VexoPtr<RecordService> RecordService::Create(std::shared_ptr<CallLog> log) {
  // A null log is replaced by a fresh one, so Record never writes through a null pointer.
  if (log == nullptr) log = std::make_shared<CallLog>();
  return VexoPtr<RecordService>::Adopt(new RecordService(std::move(log)));
}

void RecordService::Record(const char* operation, std::vector<int64_t> arguments, const void* object) {
  HostCall call;
  call.operation = operation;
  call.arguments = std::move(arguments);
  call.object = object;
  m_log->Record(std::move(call));
}

void RecordService::SetRefuseCreate(bool refuse) {
  std::lock_guard lock(m_mutex);
  m_refuseCreate = refuse;
}

void RecordService::SetAccepted(bool accepted) {
  std::lock_guard lock(m_mutex);
  m_accepted = accepted;
}

void RecordService::SetSendAnswer(uint32_t code) {
  std::lock_guard lock(m_mutex);
  m_sendAnswer = code;
}

std::vector<VexoPtr<NotificationObject>> RecordService::Sent() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

void RecordService::ClearSent() {
  // Declared before the lock, so the old records are destroyed after the lock is released.
  std::vector<VexoPtr<NotificationObject>> released;
  std::lock_guard lock(m_mutex);
  released.swap(m_sent);
}

void RecordService::ReleaseAll() {
  std::vector<Consumer> consumers;
  std::vector<VexoPtr<NotificationObject>> created;
  std::lock_guard lock(m_mutex);
  consumers.swap(m_consumers);
  created.swap(m_created);
}

VexoPtr<NotificationObject> RecordService::Known(HostNotification* record) const {
  std::lock_guard lock(m_mutex);
  for (const VexoPtr<NotificationObject>& created : m_created) {
    // Matches by address seen as HostNotification, so an object this service did not create gives
    // null.
    if (static_cast<HostNotification*>(created.get()) == record) return created;
  }
  return nullptr;
}

uint32_t RecordService::RegisterConsumer(INotificationConsumer* consumer) {
  Record("HostRecordService::RegisterConsumer", {}, consumer);
  if (consumer == nullptr) return VEXO_E_INVALIDARG;
  Vexo::ListInPlace<uint32_t, 8> registrar;
  // The consumer fills the registrar before the lock is taken, so its callback runs unlocked.
  // Registering the same consumer twice adds two entries.
  consumer->RegisterNotifications(&registrar);
  Consumer entry{VexoPtr<INotificationConsumer>(consumer), {}};
  IList<uint32_t>::IListIterator* it = registrar.FromHead();
  for (; !it->IsEnd(); it->Next()) entry.codes.push_back(*it->Value());
  ReleaseListIterator(&it);
  std::lock_guard lock(m_mutex);
  m_consumers.push_back(std::move(entry));
  return VEXO_OK;
}

uint32_t RecordService::UnregisterConsumer(INotificationConsumer* consumer) {
  Record("HostRecordService::UnregisterConsumer", {}, consumer);
  // Holds the removed entry until after the lock is released. Only the first entry matching the
  // consumer is removed.
  Consumer released;
  std::lock_guard lock(m_mutex);
  for (auto it = m_consumers.begin(); it != m_consumers.end(); ++it) {
    if (it->consumer.get() == consumer) {
      released = std::move(*it);
      m_consumers.erase(it);
      return VEXO_OK;
    }
  }
  return VEXO_E_NO_ENTRY;
}

HostNotification* RecordService::CreateRecord(uint32_t code, uint32_t source, uint32_t flag, uint32_t reserved) {
  Record("HostRecordService::CreateRecord", {code, source, flag});
  std::vector<VexoPtr<NotificationObject>> forgotten;  // released outside the lock
  std::lock_guard lock(m_mutex);
  if (m_refuseCreate) return nullptr;
  // Records their maker has released without sending are forgotten.
  for (auto it = m_created.begin(); it != m_created.end();) {
    // A count of 1 means only m_created still holds the record, so its maker released it without
    // sending it.
    if ((*it)->RefCountForTesting() == 1) {
      forgotten.push_back(std::move(*it));
      it = m_created.erase(it);
    } else {
      ++it;
    }
  }
  VexoPtr<NotificationObject> record = NotificationObject::Make(code, m_log, source, flag, reserved);
  m_created.push_back(record);
  // m_created keeps its copy, and Detach passes record's own reference to the caller.
  return record.Detach();
}

uint32_t RecordService::AcceptRecord(HostNotification* record, bool* accepted) {
  if (record == nullptr || accepted == nullptr) {
    Record("HostRecordService::AcceptRecord", {});
    return VEXO_E_INVALIDARG;
  }
  bool answer;
  {
    std::lock_guard lock(m_mutex);
    answer = m_accepted;
  }
  Record("HostRecordService::AcceptRecord", {record->GetCode(), answer ? 1 : 0});
  *accepted = answer;
  return VEXO_OK;
}

uint32_t RecordService::SendRecord(HostNotification* record) {
  if (record == nullptr) {
    Record("HostRecordService::SendRecord", {});
    return VEXO_E_INVALIDARG;
  }
  const uint32_t code = record->GetCode();
  Record("HostRecordService::SendRecord", {code}, record);
  // Known takes the lock itself, so it is called before the lock below is taken.
  VexoPtr<NotificationObject> known = Known(record);
  std::vector<VexoPtr<INotificationConsumer>> consumers;
  uint32_t answer;
  {
    std::lock_guard lock(m_mutex);
    answer = m_sendAnswer;
    if (known != nullptr) {
      // The record moves from created to sent even when the scripted answer is a failure. This is
      // why Sent also lists failed sends.
      m_created.erase(std::remove(m_created.begin(), m_created.end(), known), m_created.end());
      m_sent.push_back(known);
    }
    // Consumers are collected only for a successful answer, and only those whose codes contain
    // this record's code.
    if (Vexo::Succeeded(answer)) {
      for (const Consumer& entry : m_consumers) {
        if (std::find(entry.codes.begin(), entry.codes.end(), code) != entry.codes.end()) {
          consumers.push_back(entry.consumer);
        }
      }
    }
  }
  // Delivery happens outside the lock, so a consumer may call back into the service. Records this
  // service did not create are delivered too.
  for (const VexoPtr<INotificationConsumer>& consumer : consumers) consumer->OnNotification(record);
  return answer;
}

}  // namespace Vexo::Host
