// The names of a parsed path as views into the texts they come from (not for
// use outside platform/os). Most paths have a few names: they are held in
// place, and only a path of more than kInline names moves them to the heap,
// so that parsing a usual path allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace Vexo::Os::Detail {

class PathComponents {
 public:
  static constexpr size_t kInline = 16;

  PathComponents() = default;
  PathComponents(const PathComponents& other) { Assign(other.begin(), other.end()); }
  PathComponents& operator=(const PathComponents& other) {
    if (this != &other) {
      Assign(other.begin(), other.end());
    }
    return *this;
  }
  // The views are copied; a heap block is taken over.
  PathComponents(PathComponents&& other) noexcept { *this = std::move(other); }
  PathComponents& operator=(PathComponents&& other) noexcept {
    if (this == &other) {
      return *this;
    }
    m_heap = std::move(other.m_heap);
    m_size = other.m_size;
    if (m_heap.empty()) {
      std::copy_n(other.m_inline.names, m_size, m_inline.names);
    }
    other.m_heap.clear();
    other.m_size = 0;
    return *this;
  }

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  std::u16string_view* begin() { return Data(); }
  std::u16string_view* end() { return Data() + m_size; }
  const std::u16string_view* begin() const { return Data(); }
  const std::u16string_view* end() const { return Data() + m_size; }
  std::u16string_view& operator[](size_t index) { return Data()[index]; }
  const std::u16string_view& operator[](size_t index) const { return Data()[index]; }

  void clear() { Resize(0); }
  void push_back(std::u16string_view name) {
    if (m_heap.empty() && m_size < kInline) {
      m_inline.names[m_size++] = name;
      return;
    }
    Grow(m_size + 1);
    Data()[m_size++] = name;
  }
  // Keeps the first `count` names (count <= size()).
  void resize(size_t count) { Resize(count); }
  // Replaces the names [from, from + count) by `names`.
  void Replace(size_t from, size_t count, const std::u16string_view* first, const std::u16string_view* last);
  // Puts `names` before the names held.
  void Prepend(const PathComponents& names) { Replace(0, 0, names.begin(), names.end()); }
  void EraseFront(size_t count) { Replace(0, count, nullptr, nullptr); }
  template <typename Iterator>
  void Assign(Iterator first, Iterator last) {
    m_size = 0;
    m_heap.clear();
    Grow(static_cast<size_t>(last - first));
    std::copy(first, last, Data());
    m_size = static_cast<size_t>(last - first);
  }

 private:
  std::u16string_view* Data() { return m_heap.empty() ? m_inline.names : m_heap.data(); }
  const std::u16string_view* Data() const { return m_heap.empty() ? m_inline.names : m_heap.data(); }
  void Resize(size_t count) { m_size = count; }
  // Room for `count` names; past kInline the names move to the heap (kept
  // at its full length there, so that an empty heap means "in place").
  void Grow(size_t count) {
    if (count <= Capacity()) {
      return;
    }
    std::vector<std::u16string_view> heap(std::max(count, 2 * Capacity()));
    std::copy_n(Data(), m_size, heap.begin());
    m_heap = std::move(heap);
  }
  size_t Capacity() const { return m_heap.empty() ? kInline : m_heap.size(); }

  // Names in place, left unset until written: a location is made and moved
  // several times per path, and only its first m_size names count.
  union Inline {
    Inline() {}
    std::u16string_view names[kInline];
  } m_inline;
  std::vector<std::u16string_view> m_heap;
  size_t m_size = 0;
};

inline void PathComponents::Replace(size_t from, size_t count, const std::u16string_view* first,
                                    const std::u16string_view* last) {
  const size_t inserted = static_cast<size_t>(last - first);
  const size_t tail = m_size - from - count;
  if (inserted > count) {
    Grow(m_size + inserted - count);
  }
  std::u16string_view* data = Data();
  // The names after the replaced ones move to their new place first.
  if (inserted != count) {
    std::u16string_view* tailStart = data + from + count;
    if (inserted > count) {
      std::copy_backward(tailStart, tailStart + tail, data + from + inserted + tail);
    } else {
      std::copy(tailStart, tailStart + tail, data + from + inserted);
    }
  }
  std::copy(first, last, data + from);
  m_size = from + inserted + tail;
}

}  // namespace Vexo::Os::Detail
