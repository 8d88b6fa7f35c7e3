// The road of one notification through the controller: the dispatch map
// from notification code to handler, the operation record built for it, the
// generic handler, the completion tail shared by the handlers and the routing
// of an operation to its work queue.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/events/notification_table.h"

class HostNotification;

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaController;

struct DispatchRow {
  uint32_t code;
  NotificationHandlerId handler;
};

// The fixed rows, those of the notification table with a handler, in the
// order they are assigned (a later row replaces an earlier one of the same
// code).
std::vector<DispatchRow> FixedDispatchRows();
// The handler's name as the controller calls it.
const char* HandlerName(NotificationHandlerId handler);

class DispatchMap {
 public:
  void Assign(uint32_t code, NotificationHandlerId handler);
  // Null when the code has no entry.
  const NotificationHandlerId* Find(uint32_t code) const;
  size_t Size() const { return m_rows.size(); }

 private:
  std::vector<DispatchRow> m_rows;  // sorted by code
};

// The fixed rows, then the behaviour object's codes (the injection handler
// for the newer generation, else the anti-exploit handler).
DispatchMap BuildDispatchMap(bool r16, const std::vector<uint32_t>& behaviourCodes);
// The process-wide map that the dispatch reads (empty until installed).
void InstallDispatchMap(DispatchMap map);
void ClearDispatchMap();

// Calls the code's handler on the controller; 0 when the code has no entry
// or its entry no handler.
int32_t DispatchNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);

// The class an operation record of a notification needs.
enum class OperationClass : uint8_t { Base, DataControl, Clipboard, Mapi };
// The record kind of "OLEvent" (-1: none), read from the notification or
// from its head read ahead, and the class chosen by it.
int32_t ReadRecordKind(HostNotification* notification);
int32_t RecordKind(const OlEventHead& head);
OperationClass ChooseOperationClass(uint32_t code, int32_t recordKind);
// A new operation record (count 1).
COperationInfoBase* BuildOperation(HostNotification* notification, uint32_t code);
// The same from the notification's "OLEvent" head read ahead.
COperationInfoBase* BuildOperation(HostNotification* notification, uint32_t code, const OlEventHead& head);

int32_t HandleGenericNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);

enum class CompletionForm : uint8_t { Generic, Completion, Plain };
// The closing steps of the handlers: no act -> not logged; else queued; else
// acted on at once and logged under the form's conditions.
uint32_t CompletionTail(COrlendaController& controller, COperationInfoBase* operation, uint32_t status,
                        CompletionForm form);
int32_t CompleteAnalyzedOperation(COrlendaController& controller, HostNotification* notification,
                                  COperationInfoBase* operation, bool checkTimeout);
// True when a queue took the operation (with its own reference).
bool RouteOperationToQueue(COrlendaController& controller, COperationInfoBase* operation);

}  // namespace Vexo::Controller
