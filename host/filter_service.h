// The host's filter-configuration service: the components publish named
// filter variables (extensions, registry keys, process ids) to the host's
// file-system and registry filter by writing one message per value into item
// 0x0200B003. The stand-in decodes each message, keeps the variables as the
// filter would see them, and records every message in order as
// "HostFilterConfigService::SetItem" (name: the variable; arguments: the
// operation, the value type, then the value: the numbers of a number or a
// pair, the UTF-16 units of a text). A message that does not decode is
// recorded with the arguments (scope, item, size) and no name, and answered
// 0x80000101.
//
// Message: [name: UTF-16 units, a zero unit][u32 operation][u32 value type]
// [u32 value size S][S bytes], little-endian, as the bytes of a binary
// CBasicSerializable. Operations: 1 adds a value, 3 clears the variable.
// Value types: 0 one u32, 4 a UTF-16 text with its zero unit, 6 two u32.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_result.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/configuration.h"

namespace Vexo::Host {

// The variables' side of the host's filter-configuration service: an
// IConfigurable asked for by the service's id.
class FilterVariablesConfigurable : public IConfigurable {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{9455297C-41EC-48BB-965A-B497E218B9A3}");

 protected:
  ~FilterVariablesConfigurable() = default;
};

class FilterService final : public Vexo::VexoObject<FilterService, FilterVariablesConfigurable> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<FilterVariablesConfigurable>, Vexo::InterfaceEntry<IConfigurable>>;

  static constexpr VexoIID kIid = FilterVariablesConfigurable::kIid;
  static constexpr uint32_t kVariableItem = 0x0200B003;
  static constexpr uint32_t kOperationAdd = 1;
  static constexpr uint32_t kOperationClear = 3;
  static constexpr uint32_t kValueNumber = 0;
  static constexpr uint32_t kValueText = 4;
  static constexpr uint32_t kValuePair = 6;

  static VexoPtr<FilterService> Create(std::shared_ptr<CallLog> log);

  // One decoded message.
  struct Message {
    std::u16string variable;
    uint32_t operation = 0;
    uint32_t type = 0;
    std::vector<uint32_t> numbers;  // a number or a pair
    std::u16string text;            // a text, without its zero unit
  };
  // Decodes one message; none when it is malformed.
  static std::optional<Message> Decode(const uint8_t* bytes, size_t size);

  std::vector<Message> Messages() const;
  // The texts a variable holds now (added since its last clear), in order.
  std::vector<std::u16string> Texts(const std::u16string& variable) const;
  void Clear();

  // --- IConfigurable: only SetItem of item 0x0200B003 is served ---
  uint32_t GetObjectId() override { return 0; }
  uint32_t EnumerateItems(IdRegistrar*) override { return VEXO_E_NOT_READY; }
  uint32_t SetItem(uint32_t reserved, int32_t scope, uint32_t item, IVexoSerializable* value, uint32_t flags) override;
  uint32_t QueryItems(int32_t, uint32_t, VexoCreator, ConfigResultList*) override { return VEXO_E_NOT_READY; }
  uint32_t ApplyItem(uint32_t, int32_t, uint32_t, IVexoSerializable*) override { return VEXO_E_NOT_READY; }
  uint32_t GetItem(int32_t, uint32_t, IVexoSerializable*) override { return VEXO_E_NOT_READY; }

 private:
  explicit FilterService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~FilterService() override = default;

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::vector<Message> m_messages;
  std::map<std::u16string, std::vector<std::u16string>> m_texts;
};

}  // namespace Vexo::Host
