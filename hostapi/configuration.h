// The host's configuration contract: configuration objects and the host's
// store (items addressed by scope and 32-bit id, values travelling as
// serializable values), the subscription through which components are told of
// item changes, and the interface they answer to hear of them.
//
// Item id: the configuration object id (its low 12 bits zero) plus a 12-bit
// item number. Scope: a signed 32-bit selector of the configuration layer an
// item is read from or written to (0, 1, 4, 0x14, and -2 naming every layer
// for changes and writes).
//
// Operations stand in each interface in the order of the host's tables.
#pragma once

#include <cstdint>

#include "framework/config_result.h"
#include "framework/vexo_factory.h"
#include "framework/vexo_ids.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_list.h"
#include "framework/vexo_serializable.h"

// The registrar the host hands to RegisterItems, EnumerateItems and
// RegisterNotifications: a framework list whose PushBack takes a pointer to
// one 32-bit id.
using IdRegistrar = IList<uint32_t>;

// The answers of a configuration query: one IConfigResult per answer, each
// released by the reader.
using ConfigResultList = IList<IConfigResult*>;

// A configuration object: the host's store (IConfigTransport) or a
// component's own object that the host subscribes.
class IConfigurable : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kConfigurable;

  // The configuration object id (low 12 bits zero).
  virtual uint32_t GetObjectId() = 0;

  // Pushes a pointer to each item id the object serves into the registrar.
  virtual uint32_t EnumerateItems(IdRegistrar* registrar) = 0;

  // Stores the value; the store keeps a copy and the caller releases its
  // object. The first and last arguments are 0 in every call.
  virtual uint32_t SetItem(uint32_t reserved, int32_t scope, uint32_t item, IVexoSerializable* value,
                           uint32_t flags) = 0;

  // Appends one IConfigResult per answer (normally one) to `results`. The
  // creator names the value type the caller wants and makes the answer's
  // value. A negative code is a failure; so is a negative result status.
  virtual uint32_t QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) = 0;

  // Applies a value to the object's item (the host's way of setting an item of
  // a component's configuration object). `context` is passed through.
  virtual uint32_t ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) = 0;

  // Fills the caller's value object (normally an in-place value of the wanted
  // type). A negative code leaves it as it was.
  virtual uint32_t GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) = 0;

 protected:
  ~IConfigurable() = default;
};

// The host's configuration store, used as an IConfigurable.
class IConfigTransport : public IConfigurable {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kConfigTransport;

 protected:
  ~IConfigTransport() = default;
};

// What a component answers to hear of item changes.
class IItemConfigConcerned : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kItemConfigConcerned;

  // The component's configuration object id.
  virtual uint32_t GetObjectId() = 0;

  // Pushes a pointer to each item id of interest into the registrar; called by
  // the host once the listener is subscribed.
  virtual uint32_t RegisterItems(IdRegistrar* registrar) = 0;

  // One watched item changed at `scope`; `value` may be null.
  virtual uint32_t OnItemChanged(int32_t scope, uint32_t item, IVexoSerializable* value) = 0;

 protected:
  ~IItemConfigConcerned() = default;
};

// The host's configuration subscription.
class IConfigSubscription : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kConfigSubscription;

  // Subscribes a component's configuration object: the host then applies and
  // reads the object's own items through it.
  virtual uint32_t SubscribeConfigurable(IConfigurable* configurable) = 0;
  virtual uint32_t UnsubscribeConfigurable(IConfigurable* configurable) = 0;

  // Registers a listener. A negative code means not registered. Once it is
  // registered the host asks it for its item ids (RegisterItems) and calls its
  // OnItemChanged on every change of one of them.
  virtual uint32_t Subscribe(IItemConfigConcerned* listener) = 0;
  virtual uint32_t Unsubscribe(IItemConfigConcerned* listener) = 0;

 protected:
  ~IConfigSubscription() = default;
};
