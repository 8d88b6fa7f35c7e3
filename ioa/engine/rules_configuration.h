// What the file rules and the registry monitoring rules read of the IOA
// controller: its configuration items and the host's filter variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Ioa {

// The configuration items, read through the controller's configuration
// manager at every call.
class IRulesConfiguration {
 public:
  virtual ~IRulesConfiguration() = default;

  // Item 0x01016002 (IOA monitoring and file rules enabled); false when the
  // manager is absent or the item cannot be read.
  virtual bool MonitoringEnabled() = 0;
  // Item 0x0101600C (the no-delete extensions); none when unreadable.
  virtual std::optional<std::vector<std::u16string>> NoDeleteExtensions() = 0;
  // Item 0x0101600D (the file-rule exclusions XML); none when unreadable.
  virtual std::optional<std::u16string> ExclusionsXml() = 0;
};

// The host's filter variables: each call is one message to the host's
// filter-configuration service. Failures are the channel's to trace.
class IFilterVariables {
 public:
  virtual ~IFilterVariables() = default;

  virtual void AddText(std::u16string_view variable, std::u16string_view text) = 0;
  // Clears a variable of texts.
  virtual void ClearTexts(std::u16string_view variable) = 0;
};

// The filter variables on the process's filter-variable channel.
IFilterVariables& ChannelFilterVariables();

}  // namespace Vexo::Ioa
