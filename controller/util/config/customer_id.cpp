/*
 * Reads the customer id text from the initialisation store, turning a missing store or an empty
 * text into error codes.
 */
#include "controller/util/config/customer_id.h"

#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"

namespace Vexo::Controller {

uint32_t ReadConfigItem01012001(std::u16string* out) {
  const VexoPtr<IConfigurable> initStore = CoreHooks().GetInitConfigurationObject();
  if (initStore == nullptr) {
    return VEXO_E_NOT_READY;
  }
  std::u16string text;
  const uint32_t code = GetConfigStringValue(initStore.get(), kItemCustomerId, &text);
  if (Failed(code)) {
    return code;
  }
  if (text.empty()) {
    return VEXO_E_INVALIDARG;
  }
  // A null out only checks that the id is present and readable.
  if (out != nullptr) {
    *out = std::move(text);
  }
  return VEXO_OK;
}

}  // namespace Vexo::Controller
