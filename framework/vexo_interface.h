// The root interface of the component model and the generic machinery that
// gives every framework class its reference count and QueryInterface table.
//
// A class states the interfaces it answers, in the order it compares their
// ids, with VexoInterfaceMap; VexoObject then supplies AddRef, Release and
// QueryInterface. Every interface of one object shares the object's count.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "framework/vexo_iid.h"
#include "framework/vexo_result.h"

class IVexoInterface {
 public:
  virtual void AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual uint32_t QueryInterface(VexoIID id, void** out) = 0;

 protected:
  ~IVexoInterface() = default;
};

namespace Vexo {

// One row of an interface map: the interface I (which carries its id as
// I::kIid) and whether handing it out takes a reference. Uncounted views
// (the simple serializable views) are valid only while the caller holds the
// object through another, counted pointer.
template <class I, bool Counted = true>
struct InterfaceEntry {
  using Interface = I;
  static constexpr bool kCounted = Counted;
};

template <class... Entries>
struct InterfaceMap {};

namespace detail {

template <class Self, class Entry>
bool TryEntry(Self* self, const VexoIID& id, void** out, uint32_t& result) {
  using I = typename Entry::Interface;
  if (!(id == I::kIid)) return false;
  if (out == nullptr) {
    result = VEXO_E_INVALIDARG;
    return true;
  }
  I* pointer = static_cast<I*>(self);  // null stays null, for every sub-object
  if (pointer == nullptr) {
    *out = nullptr;
    result = VEXO_E_NULL_OBJECT;
    return true;
  }
  if constexpr (Entry::kCounted) pointer->AddRef();
  *out = pointer;
  result = VEXO_OK;
  return true;
}

template <class Self, class... Entries>
uint32_t QueryMap([[maybe_unused]] Self* self, [[maybe_unused]] const VexoIID& id, [[maybe_unused]] void** out,
                  InterfaceMap<Entries...>) {
  uint32_t result = VEXO_E_NOINTERFACE;
  if constexpr (sizeof...(Entries) > 0) {
    (TryEntry<Self, Entries>(self, id, out, result) || ...);
  }
  return result;
}

}  // namespace detail

// QueryInterface of a class with an interface map, in the fixed rule order:
// unknown id 0x80000103 (out untouched), null out 0x80000101, null object
// 0x8000010D with *out nulled, else the (counted) pointer and 0. It may be
// called with a null self, which is how a method run on a null object looks.
template <class Self>
uint32_t QueryInterfaceOf(Self* self, const VexoIID& id, void** out) {
  return detail::QueryMap(self, id, out, typename Self::VexoInterfaces{});
}

// QueryInterface of lists and reply callbacks: fails for every id and never
// writes *out.
inline uint32_t QueryInterfaceNone(const VexoIID&, void**) { return VEXO_E_FAIL; }

// A class whose one object many threads take and give back at once (a host
// service every interception asks) specialises this to true before it
// derives from VexoObject: its count then sits on a cache line of its own,
// so the counting does not evict the fields the threads only read.
template <class Derived>
inline constexpr bool kCountOnOwnLine = false;

namespace detail {

struct InlineCount {
  std::atomic<uint32_t> value{1};
};

// The alignment pads it to the whole line, so nothing else shares it.
struct alignas(64) OwnLineCount {
  std::atomic<uint32_t> value{1};
};
static_assert(sizeof(OwnLineCount) == 64);

template <class Derived>
using CountOf = std::conditional_t<kCountOnOwnLine<Derived>, OwnLineCount, InlineCount>;

}  // namespace detail

// Supplies the counted root operations of a class that derives from its
// interfaces. Derived must name its interface map as
// `using VexoInterfaces = Vexo::InterfaceMap<...>;`. Objects start with a
// count of 1, owned by their creator, and delete themselves at zero.
template <class Derived, class... Bases>
class VexoObject : public Bases... {
 public:
  void AddRef() override { m_refCount.value.fetch_add(1, std::memory_order_relaxed); }

  uint32_t Release() override {
    const uint32_t count = m_refCount.value.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) DestroySelf();
    return count;
  }

  uint32_t QueryInterface(VexoIID id, void** out) override {
    return QueryInterfaceOf(static_cast<Derived*>(this), id, out);
  }

  // The current count, for tests and diagnostics only.
  uint32_t RefCountForTesting() const { return m_refCount.value.load(std::memory_order_relaxed); }

 protected:
  VexoObject() = default;
  VexoObject(const VexoObject&) = delete;
  VexoObject& operator=(const VexoObject&) = delete;
  virtual ~VexoObject() = default;

  // Heap objects delete themselves; in-place objects override this to do
  // nothing, since their owner's scope destroys them.
  virtual void DestroySelf() { delete this; }

  detail::CountOf<Derived> m_refCount;
};

}  // namespace Vexo

class IVexoSerializable;

// The final form of a value class T for objects that live inside their owner
// or on the stack. Callees may AddRef and Release it in pairs, but reaching
// zero never frees it: the owner's scope destroys it.
template <class T, class I = IVexoSerializable>
class VexoInterfaceInPlace final : public T {
 public:
  using T::T;
  ~VexoInterfaceInPlace() override = default;

  I* AsInterface() { return static_cast<I*>(this); }

 protected:
  void DestroySelf() override {}
};
