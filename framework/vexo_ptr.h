// VexoPtr: the one RAII holder of counted interfaces. Ordinary code never
// pairs AddRef and Release by hand; it holds interfaces in a VexoPtr.
#pragma once

#include <cstddef>
#include <utility>

#include "framework/vexo_interface.h"

template <class T>
class VexoPtr {
 public:
  VexoPtr() = default;
  VexoPtr(std::nullptr_t) {}

  // Shares the pointer: takes a reference of its own.
  explicit VexoPtr(T* pointer) : m_pointer(pointer) {
    if (m_pointer) m_pointer->AddRef();
  }

  // Takes over a reference the caller already owns (a creator's count of 1,
  // an out parameter filled by QueryInterface).
  static VexoPtr Adopt(T* pointer) {
    VexoPtr holder;
    holder.m_pointer = pointer;
    return holder;
  }

  VexoPtr(const VexoPtr& other) : VexoPtr(other.m_pointer) {}
  VexoPtr(VexoPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}

  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  VexoPtr(const VexoPtr<U>& other) : VexoPtr(static_cast<T*>(other.get())) {}

  VexoPtr& operator=(const VexoPtr& other) {  // NOLINT(bugprone-unhandled-self-assignment): copy and swap
    VexoPtr(other).swap(*this);
    return *this;
  }
  VexoPtr& operator=(VexoPtr&& other) noexcept {
    VexoPtr(std::move(other)).swap(*this);
    return *this;
  }
  VexoPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  ~VexoPtr() { reset(); }

  void reset() {
    if (T* old = std::exchange(m_pointer, nullptr)) old->Release();
  }

  // Gives up the reference without releasing it.
  [[nodiscard]] T* Detach() { return std::exchange(m_pointer, nullptr); }

  // For out parameters: releases what is held and answers the slot to fill.
  T** Receive() {
    reset();
    return &m_pointer;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  // Asks an object for this holder's interface (T::kIid).
  template <class Source>
  uint32_t QueryFrom(Source* source) {
    reset();
    if (source == nullptr) return VEXO_E_NULL_OBJECT;
    return source->QueryInterface(T::kIid, ReceiveVoid());
  }

  T* get() const { return m_pointer; }
  T* operator->() const { return m_pointer; }
  T& operator*() const { return *m_pointer; }
  explicit operator bool() const { return m_pointer != nullptr; }

  void swap(VexoPtr& other) noexcept { std::swap(m_pointer, other.m_pointer); }

  friend bool operator==(const VexoPtr& a, const VexoPtr& b) { return a.m_pointer == b.m_pointer; }
  friend bool operator==(const VexoPtr& a, std::nullptr_t) { return a.m_pointer == nullptr; }

 private:
  T* m_pointer = nullptr;
};
