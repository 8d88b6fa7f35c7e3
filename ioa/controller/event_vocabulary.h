// The names of the IOA controller's diagnostics: notification codes, the
// interception driver's operation ids (E_DICT_OPERATION_ID) and the
// operation types of the events (the operation rows are the shared
// vocabulary's, controller/util/vocabulary). Fixed tables, read from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::IoaController {

// The name of a notification code; empty for a code the table lacks.
std::u16string_view GetNotificationName(uint32_t code);

// The name of an operation id; empty for an id the table lacks.
std::u16string_view GetOperationIdName(int32_t operationId);

// The name of an operation type; "ERROR" for a type the table lacks.
std::u16string_view GetOperationTypeName(uint32_t operationType);

}  // namespace Vexo::IoaController
