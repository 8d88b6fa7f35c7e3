// The in-place list: a doubly linked list that keeps its first N nodes and its
// first iterator inside itself, so that the common case (a configuration
// query with one answer) needs no heap allocation for the list machinery.
// Further nodes and iterators come from the heap.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "framework/vexo_interface.h"

// An in-use flag, taken and given back with atomic operations so that an
// in-place node or iterator may be given back from another thread.
class CVexoAtomicFlag {
 public:
  // Switches the flag from clear to set; false when it was set already.
  bool TrySet() { return !m_set.exchange(true, std::memory_order_acquire); }
  void Clear() { m_set.store(false, std::memory_order_release); }
  bool IsSet() const { return m_set.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> m_set{false};
};

namespace Vexo {
template <class T>
class Node;
}  // namespace Vexo

template <class T>
class IList : public IVexoInterface {
 public:
  // A position in the list; every iterator a list answers is given back with
  // its Release.
  class IListIterator {
   public:
    virtual T* Value() = 0;              // the current node's value; null at the end
    virtual Vexo::Node<T>* Next() = 0;   // moves on; answers the new current node
    virtual Vexo::Node<T>* Prev() = 0;   // moves back; answers the new current node
    virtual bool IsEnd() = 0;            // true when there is no current node
    virtual void Release() = 0;          // gives the iterator back
    virtual IListIterator* Clone() = 0;  // a new heap iterator on the same node

   protected:
    virtual ~IListIterator() = default;
  };

  virtual IListIterator* FromHead() = 0;
  virtual IListIterator* FromTail() = 0;
  // Removes the position's node, gives the position back and answers an
  // iterator on the node after it.
  virtual IListIterator* Erase(IListIterator* position) = 0;
  virtual void Clear() = 0;
  virtual uint32_t GetCount() = 0;
  virtual Vexo::Node<T>* PushBack(const T* value) = 0;
  virtual Vexo::Node<T>* PushFront(const T* value) = 0;
  virtual void PopBack() = 0;   // does nothing on an empty list
  virtual void PopFront() = 0;  // does nothing on an empty list
  virtual T* Front() = 0;       // null on an empty list
  virtual T* Back() = 0;        // null on an empty list

 protected:
  virtual ~IList() = default;
};

// Takes the iterator out of the holder (leaving it null) and gives it back.
template <class Iterator>
void ReleaseListIterator(Iterator** holder) {
  if (holder == nullptr) return;
  if (Iterator* iterator = std::exchange(*holder, nullptr)) iterator->Release();
}

namespace Vexo {

template <class T>
class Node {
 public:
  // Gives the node back: an in-place node becomes free, a heap node is deleted.
  virtual void Release() = 0;

  T m_value{};
  Node* m_next = nullptr;
  Node* m_prev = nullptr;

 protected:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;
};

template <class T>
class NodeInPlace final : public Node<T> {
 public:
  NodeInPlace() = default;
  ~NodeInPlace() override = default;

  // Takes the node when it is free.
  bool TryTake() { return m_inUse.TrySet(); }
  void Release() override {
    this->m_value = T{};
    this->m_next = nullptr;
    this->m_prev = nullptr;
    m_inUse.Clear();
  }

 private:
  CVexoAtomicFlag m_inUse;
};

template <class T>
class NodeInHeap final : public Node<T> {
 public:
  explicit NodeInHeap(const T& value) { this->m_value = value; }
  void Release() override { delete this; }

 private:
  ~NodeInHeap() override = default;
};

template <class T>
class ListIterator : public IList<T>::IListIterator {
 public:
  using IListIterator = typename IList<T>::IListIterator;

  T* Value() override { return m_node != nullptr ? &m_node->m_value : nullptr; }
  Node<T>* Next() override {
    if (m_node != nullptr) m_node = m_node->m_next;
    return m_node;
  }
  Node<T>* Prev() override {
    if (m_node != nullptr) m_node = m_node->m_prev;
    return m_node;
  }
  bool IsEnd() override { return m_node == nullptr; }
  IListIterator* Clone() override;

  Node<T>* GetNode() const { return m_node; }

 protected:
  explicit ListIterator(Node<T>* node = nullptr) : m_node(node) {}
  ListIterator(const ListIterator&) = delete;
  ListIterator& operator=(const ListIterator&) = delete;
  ~ListIterator() override = default;

  Node<T>* m_node;
};

template <class T>
class ListIteratorInPlace final : public ListIterator<T> {
 public:
  ListIteratorInPlace() = default;
  ~ListIteratorInPlace() override = default;

  // Takes the iterator, placed on the node, when it is free.
  bool TryTake(Node<T>* node) {
    if (!m_inUse.TrySet()) return false;
    this->m_node = node;
    return true;
  }
  void Release() override {
    this->m_node = nullptr;
    m_inUse.Clear();
  }

 private:
  CVexoAtomicFlag m_inUse;
};

template <class T>
class ListIteratorInHeap final : public ListIterator<T> {
 public:
  explicit ListIteratorInHeap(Node<T>* node) : ListIterator<T>(node) {}
  void Release() override { delete this; }

 private:
  ~ListIteratorInHeap() override = default;
};

template <class T>
typename ListIterator<T>::IListIterator* ListIterator<T>::Clone() {
  return new ListIteratorInHeap<T>(m_node);
}

// The list with N in-place nodes and one in-place iterator. Its QueryInterface
// answers 0x80000000 for every id. Made with a count of 1; Release deletes it
// at zero (ListInPlace, made in its owner's scope, is never freed by Release).
template <class T, uint32_t N = 1>
class ListBase : public IList<T> {
  static_assert(N >= 1, "a list keeps at least one node in place");

 public:
  using IListIterator = typename IList<T>::IListIterator;

  ListBase() = default;
  ListBase(const ListBase&) = delete;
  ListBase& operator=(const ListBase&) = delete;
  ~ListBase() override { Clear(); }

  // IVexoInterface
  void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release() override {
    const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) DestroySelf();
    return count;
  }
  uint32_t QueryInterface(VexoIID id, void** out) override { return QueryInterfaceNone(id, out); }

  // IList<T>
  IListIterator* FromHead() override { return TakeIterator(m_head); }
  IListIterator* FromTail() override { return TakeIterator(m_tail); }
  IListIterator* Erase(IListIterator* position) override;
  void Clear() override;
  uint32_t GetCount() override { return m_count; }
  Node<T>* PushBack(const T* value) override;
  Node<T>* PushFront(const T* value) override;
  void PopBack() override;
  void PopFront() override;
  T* Front() override { return m_head != nullptr ? &m_head->m_value : nullptr; }
  T* Back() override { return m_tail != nullptr ? &m_tail->m_value : nullptr; }

  // Whether a node or an iterator is one of this list's in-place ones (for
  // tests and diagnostics).
  bool IsInPlace(const Node<T>* node) const {
    for (const NodeInPlace<T>& slot : m_nodes) {
      if (node == &slot) return true;
    }
    return false;
  }
  bool IsInPlace(const IListIterator* iterator) const { return iterator == &m_iterator; }

 protected:
  virtual void DestroySelf() { delete this; }

 private:
  // The first free in-place node, else a heap node; holds the value, unlinked.
  Node<T>* TakeNode(const T* value);
  // The in-place iterator when free, else a heap iterator; on the node.
  IListIterator* TakeIterator(Node<T>* node);
  void Unlink(Node<T>* node);

  std::atomic<uint32_t> m_refCount{1};
  ListIteratorInPlace<T> m_iterator;
  NodeInPlace<T> m_nodes[N];
  Node<T>* m_head = nullptr;
  Node<T>* m_tail = nullptr;
  uint32_t m_count = 0;
};

// The list as a local or member object: its owner's scope destroys it, and
// Release never frees it.
template <class T, uint32_t N = 1>
class ListInPlace final : public ListBase<T, N> {
 public:
  ListInPlace() = default;
  ~ListInPlace() override = default;

 protected:
  void DestroySelf() override {}
};

template <class T, uint32_t N>
Node<T>* ListBase<T, N>::TakeNode(const T* value) {
  const T copy = value != nullptr ? *value : T{};
  for (NodeInPlace<T>& slot : m_nodes) {
    if (slot.TryTake()) {
      slot.m_value = copy;
      slot.m_next = nullptr;
      slot.m_prev = nullptr;
      return &slot;
    }
  }
  return new NodeInHeap<T>(copy);
}

template <class T, uint32_t N>
typename ListBase<T, N>::IListIterator* ListBase<T, N>::TakeIterator(Node<T>* node) {
  if (m_iterator.TryTake(node)) return &m_iterator;
  return new ListIteratorInHeap<T>(node);
}

template <class T, uint32_t N>
void ListBase<T, N>::Unlink(Node<T>* node) {
  if (node->m_prev != nullptr) {
    node->m_prev->m_next = node->m_next;
  } else {
    m_head = node->m_next;
  }
  if (node->m_next != nullptr) {
    node->m_next->m_prev = node->m_prev;
  } else {
    m_tail = node->m_prev;
  }
  --m_count;
}

template <class T, uint32_t N>
Node<T>* ListBase<T, N>::PushBack(const T* value) {
  Node<T>* node = TakeNode(value);
  node->m_prev = m_tail;
  if (m_tail != nullptr) {
    m_tail->m_next = node;
  } else {
    m_head = node;
  }
  m_tail = node;
  ++m_count;
  return node;
}

template <class T, uint32_t N>
Node<T>* ListBase<T, N>::PushFront(const T* value) {
  Node<T>* node = TakeNode(value);
  node->m_next = m_head;
  if (m_head != nullptr) {
    m_head->m_prev = node;
  } else {
    m_tail = node;
  }
  m_head = node;
  ++m_count;
  return node;
}

template <class T, uint32_t N>
void ListBase<T, N>::PopBack() {
  if (Node<T>* node = m_tail) {
    Unlink(node);
    node->Release();
  }
}

template <class T, uint32_t N>
void ListBase<T, N>::PopFront() {
  if (Node<T>* node = m_head) {
    Unlink(node);
    node->Release();
  }
}

template <class T, uint32_t N>
typename ListBase<T, N>::IListIterator* ListBase<T, N>::Erase(IListIterator* position) {
  if (position == nullptr) return nullptr;
  // Every iterator this list hands out is a ListIterator.
  Node<T>* node = static_cast<ListIterator<T>*>(position)->GetNode();
  IListIterator* next = TakeIterator(node != nullptr ? node->m_next : nullptr);
  if (node != nullptr) {
    Unlink(node);
    node->Release();
  }
  position->Release();
  return next;
}

template <class T, uint32_t N>
void ListBase<T, N>::Clear() {
  Node<T>* node = m_head;
  while (node != nullptr) {
    Node<T>* next = node->m_next;
    node->Release();
    node = next;
  }
  m_head = nullptr;
  m_tail = nullptr;
  m_count = 0;
}

}  // namespace Vexo
