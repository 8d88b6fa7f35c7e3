/*
 * Sends filter-variable calls to the controller's filter-variable channel through one object
 * shared by the whole process.
 */
#include "ioa/engine/rules_configuration.h"

#include "controller/util/channels/filter_variable_channel.h"

namespace Vexo::Ioa {

namespace {

class ChannelVariables final : public IFilterVariables {
 public:
  void AddText(std::u16string_view variable, std::u16string_view text) override {
    Controller::SetFilterVariableString(variable, text);
  }
  void ClearTexts(std::u16string_view variable) override {
    // Clears only the variable's text values.
    Controller::ClearFilterVariable(variable, Controller::kFilterValueText);
  }
};

}  // namespace

IFilterVariables& ChannelFilterVariables() {
  // A function-local static is built on the first call, thread-safely, and returned to every
  // caller.
  static ChannelVariables variables;
  return variables;
}

}  // namespace Vexo::Ioa
