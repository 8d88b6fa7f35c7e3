// Stand-ins of the controller for the file rules and the registry rules:
// configuration items the test sets, and the filter-variable messages in
// the order they were sent.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ioa/engine/rules_configuration.h"
#include "platform/text/text.h"

namespace Vexo::Ioa::Testing {

class FakeRulesConfiguration final : public IRulesConfiguration {
 public:
  bool MonitoringEnabled() override { return enabled; }
  std::optional<std::vector<std::u16string>> NoDeleteExtensions() override { return noDeleteExtensions; }
  std::optional<std::u16string> ExclusionsXml() override {
    std::lock_guard lock(mutex);
    return exclusionsXml;
  }
  void SetExclusionsXml(std::u16string xml) {
    std::lock_guard lock(mutex);
    exclusionsXml = std::move(xml);
  }

  bool enabled = true;
  std::optional<std::vector<std::u16string>> noDeleteExtensions;
  std::optional<std::u16string> exclusionsXml;
  std::mutex mutex;
};

// Messages as "clear NAME" and "add NAME TEXT" (UTF-8).
class RecordingVariables final : public IFilterVariables {
 public:
  void AddText(std::u16string_view variable, std::u16string_view text) override {
    std::lock_guard lock(mutex);
    messages.push_back("add " + Text::Utf16ToUtf8(variable) + " " + Text::Utf16ToUtf8(text));
  }
  void ClearTexts(std::u16string_view variable) override {
    std::lock_guard lock(mutex);
    messages.push_back("clear " + Text::Utf16ToUtf8(variable));
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }

  std::mutex mutex;
  std::vector<std::string> messages;
};

}  // namespace Vexo::Ioa::Testing
