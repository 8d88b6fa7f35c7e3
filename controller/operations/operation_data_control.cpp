#include "controller/operations/operation_data_control.h"

#include "controller/events/event_orlenda.h"

namespace Vexo::Controller {

uint32_t COperationInfoDataControl::Deserialize(EventReadStream& stream) {
  AdoptEvent(CreateEventOrlenda(nullptr, 0));
  return COperationInfoBase::Deserialize(stream);
}

}  // namespace Vexo::Controller
