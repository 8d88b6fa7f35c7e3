// The operation type a notification stands for, read from the notification
// itself without building an event, and the operation types whose events
// get their time from the host's time service.
#pragma once

#include <cstdint>

class HostNotification;

namespace Vexo::IoaController {

class OlEventHeaderMemo;

// The host's own notification codes: a block of kHostCodeBlockSize codes
// from kHostCodeBlock on, most of the codes the tables know. Tables find a
// code of it by its offset.
inline constexpr uint32_t kHostCodeBlock = 0x200000;
inline constexpr uint32_t kHostCodeBlockSize = 0x100;

// The operation type (the numbers of the event's code 17) of a notification
// of `code`; 556 (OPERATION_LAST) when the code or the values it is decided
// by name none. With `memo`, the "OLEvent" header it kept for the
// notification is asked of it directly.
uint32_t GetNotificationOperationType(HostNotification* notification, uint32_t code,
                                      const OlEventHeaderMemo* memo = nullptr);

// Whether the notification's operation type is one whose event is evaluated
// with the host's event time (a null notification has code 0).
bool IsEvaluatedOperation(HostNotification* notification, const OlEventHeaderMemo* memo = nullptr);

// Whether the code is one of the injector's detection notification codes.
bool IsInjectorDetectionCode(uint32_t code);

// The operation type of an injector detection code; 556 for another code.
uint32_t GetInjectorOperationType(uint32_t code);

}  // namespace Vexo::IoaController
