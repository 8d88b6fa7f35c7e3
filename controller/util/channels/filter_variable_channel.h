// The filter-variable channel: the controller publishes named variables
// (lists of paths, registry keys, extensions and process keys) to the host's
// file-system and registry filter through the host's filter-configuration
// service. Each message adds one value to a variable or clears it:
//
//   [name: UTF-16 units, then a zero unit][u32 operation][u32 value type]
//   [u32 value size S][S bytes of value]            (little-endian)
//
// carried as the bytes of a binary (type 6) CBasicSerializable written to
// item 0x0200B003 of the service. A variable is cleared (with its type) and
// then filled with one message per value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "framework/vexo_iid.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

// The host's filter-configuration service. It is shaped as an IConfigurable:
// the channel calls its item-setting operation only.
inline constexpr VexoIID kHostFilterConfigServiceIid = MakeIid("{9455297C-41EC-48BB-965A-B497E218B9A3}");

inline constexpr uint32_t kFilterVariableItem = 0x0200B003;

// Operations.
inline constexpr uint32_t kFilterOperationAdd = 1;
inline constexpr uint32_t kFilterOperationClear = 3;

// Value types.
inline constexpr uint32_t kFilterValueNumber = 0;  // one u32
inline constexpr uint32_t kFilterValueText = 4;    // UTF-16 text with its zero unit
inline constexpr uint32_t kFilterValuePair = 6;    // two u32

// Names longer than this are cut to it.
inline constexpr size_t kLongestFilterVariableName = 2048;

// Holds the one counted reference to the host's service.
struct FilterConfigHolder {
  VexoPtr<IConfigurable> service;
};

// The process's channel, made by the controller's initialiser and destroyed
// by its finaliser while no send runs. Messages flow only while it is ready.
class FilterVariableChannel {
 public:
  // Makes the channel (not ready), asks the host for its service and, when
  // the host answers, keeps it and makes the channel ready. Replaces any
  // channel made before.
  static void Open(IVexoInterface* host);

  // Makes the channel not ready, releases the service and frees the channel.
  static void Close();

  // The process's channel, or null.
  static FilterVariableChannel* Instance();

  bool IsReady() const { return m_state.load(std::memory_order_acquire) == kReady; }
  FilterConfigHolder* Holder() const { return m_holder.get(); }

 private:
  static constexpr uint8_t kReady = 0;
  static constexpr uint8_t kNotReady = 1;  // being made, without a service, or being torn down

  std::atomic<uint8_t> m_state{kNotReady};
  std::unique_ptr<FilterConfigHolder> m_holder;
};

// Builds the message and writes it to the holder's service; the service's
// status, 0x80000104 without a service, 0x80000102 when memory is short.
uint32_t BuildNamedValueBlob(FilterConfigHolder* holder, std::u16string_view name, uint32_t operation, uint32_t type,
                             uint32_t size, const void* value);

// The four sends, on the process's channel. Each answers 0x80000104 when the
// channel does not exist, has no holder or is not ready, 0x80000106 when the
// holder holds no service, else the status of BuildNamedValueBlob. Names and
// texts end at their first zero unit. Every send is traced.
uint32_t SetFilterVariableString(std::u16string_view name, std::u16string_view text);
uint32_t SetFilterVariablePair(std::u16string_view name, uint32_t a, uint32_t b);
uint32_t SetFilterVariableU32(std::u16string_view name, uint32_t value);
uint32_t ClearFilterVariable(std::u16string_view name, uint32_t type);

// One SetFilterVariableString per item, in order, each without one leading
// '.'.
void SetFilterVariableExtensions(std::u16string_view name, const std::vector<std::u16string>& items);

// With publish set: the built-in script extensions, then, when "lsass.exe"
// runs, its process id and the System process as the two open-process
// variables. With publish clear: clears the three variables.
void PublishProcessFilterVariables(bool publish);

}  // namespace Vexo::Controller
