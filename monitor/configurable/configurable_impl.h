// The base of a plug-in's configuration object: it answers the host's item
// requests for one configuration-object id in two ways at once. Items live
// in the host's store, reached through a delegate (the host-side
// configuration object of the same id); a plug-in may add a table of local
// parameters, each with a default value and a flag saying whether the item
// is held here instead of in the store. A store value always wins on reads;
// the table supplies the default when the store has none, and for an item
// held locally (which the store never receives) the value last applied.
//
// The derived class supplies the root operations (AddRef, Release,
// QueryInterface), sets the delegate and fills the table in its constructor;
// the table is not changed afterwards. The delegate is handed out counted
// under a lock, so releasing it (a plug-in's stop) never frees it under a
// host call still in flight; the table's values are not guarded: a derived
// class that is called on several host threads at once guards its own
// state.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"

namespace Vexo::Plugin {

// Status of ApplyItem for an item taken by a local parameter, or with no
// store behind the object.
inline constexpr uint32_t kItemHeldLocally = 0x80000109;

struct LocalParameter {
  uint32_t item = 0;
  VexoPtr<IVexoSerializable> value;  // default, or the current value of an item held locally
  bool heldLocally = false;
};

}  // namespace Vexo::Plugin

class IConfigurableImpl : public IConfigurable {
 public:
  uint32_t GetObjectId() override { return m_objectId; }
  // Pushes a pointer to each table entry's item id, in table order.
  uint32_t EnumerateItems(IdRegistrar* registrar) override;
  // Passed to the delegate unchanged; 0 without one.
  uint32_t SetItem(uint32_t reserved, int32_t scope, uint32_t item, IVexoSerializable* value, uint32_t flags) override;
  uint32_t QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) override;
  // An item held locally copies the value (0x80000109, the store is not told);
  // any other item goes to the delegate (0x80000109 without one).
  uint32_t ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) override;
  // The delegate's answer when it succeeds; otherwise the table's value for
  // a known item (0), else the delegate's failure or 0x80000406 without one.
  uint32_t GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) override;

  // The delegate, counted (null once released or when none was obtained).
  VexoPtr<IConfigurable> Delegate() const;
  const std::vector<Vexo::Plugin::LocalParameter>& Parameters() const { return m_parameters; }

 protected:
  explicit IConfigurableImpl(uint32_t objectId) : m_objectId(objectId) {}
  // Releases the delegate, then every table value.
  virtual ~IConfigurableImpl();

  // Adds a row (constructor only); `value` must not be null. A second row of
  // the same item is never reached (lookups take the first).
  void AddParameter(uint32_t item, VexoPtr<IVexoSerializable> value, bool heldLocally);
  void SetDelegate(VexoPtr<IConfigurable> delegate);
  // Drops this object's count on the delegate; a call that holds its own
  // count finishes on it first.
  void ReleaseDelegate();

 private:
  Vexo::Plugin::LocalParameter* Find(uint32_t item);

  uint32_t m_objectId;
  std::vector<Vexo::Plugin::LocalParameter> m_parameters;
  mutable std::mutex m_delegateMutex;  // guards m_delegate
  VexoPtr<IConfigurable> m_delegate;
};

// The same base with the object id fixed.
template <uint32_t ObjectId>
class IConfigurableImpl_OID : public IConfigurableImpl {
 protected:
  IConfigurableImpl_OID() : IConfigurableImpl(ObjectId) {}
};
