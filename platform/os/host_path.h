// A path of the host (where a file of the simulated machine lives under its
// root) as text, not for use outside platform/os. A usual path is held in
// place and only a long one on the heap, so that resolving a path and
// keeping it for an open file or directory take no heap block.
#pragma once

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace Vexo::Os::Detail {

class HostPath {
 public:
  static constexpr size_t kInline = 192;  // bytes held in place, with the NUL

  HostPath() { m_inline[0] = '\0'; }
  HostPath(std::string_view text) : HostPath() { assign(text); }  // NOLINT(google-explicit-constructor)
  HostPath(const HostPath& other) : HostPath() { assign(other.view()); }
  HostPath& operator=(const HostPath& other) {
    if (this != &other) {
      assign(other.view());
    }
    return *this;
  }
  // Text in place is copied, a heap block taken over.
  HostPath(HostPath&& other) noexcept : HostPath() { *this = std::move(other); }
  HostPath& operator=(HostPath&& other) noexcept {
    if (this == &other) {
      return *this;
    }
    m_heap = std::move(other.m_heap);
    m_onHeap = other.m_onHeap;
    m_size = other.m_size;
    if (!m_onHeap) {
      std::memcpy(m_inline, other.m_inline, m_size + 1);
    }
    other.clear();
    return *this;
  }
  HostPath& operator=(std::string_view text) {
    assign(text);
    return *this;
  }

  void assign(std::string_view text) {
    clear();
    append(text);
  }
  void clear() {
    m_heap.clear();
    m_onHeap = false;
    m_size = 0;
    m_inline[0] = '\0';
  }
  void append(std::string_view text) {
    if (!m_onHeap && m_size + text.size() < kInline) {
      std::memcpy(m_inline + m_size, text.data(), text.size());
      m_size += text.size();
      m_inline[m_size] = '\0';
      return;
    }
    AppendOnHeap(text);
  }
  void push_back(char unit) {
    if (!m_onHeap && m_size + 1 < kInline) {
      m_inline[m_size++] = unit;
      m_inline[m_size] = '\0';
      return;
    }
    AppendOnHeap(std::string_view(&unit, 1));
  }
  // Keeps the first `count` bytes (count <= size()).
  void resize(size_t count) {
    if (m_onHeap) {
      m_heap.resize(count);
    } else {
      m_inline[count] = '\0';
    }
    m_size = count;
  }

  const char* c_str() const { return m_onHeap ? m_heap.c_str() : m_inline; }
  const char* data() const { return c_str(); }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  char back() const { return c_str()[m_size - 1]; }
  std::string_view view() const { return std::string_view(c_str(), m_size); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  operator std::filesystem::path() const {
    return std::filesystem::path(view());
  }  // NOLINT(google-explicit-constructor)

 private:
  // Past the room in place the text moves to the heap and grows there.
  void AppendOnHeap(std::string_view text) {
    if (!m_onHeap) {
      m_heap.reserve(m_size + text.size());
      m_heap.assign(m_inline, m_size);
      m_onHeap = true;
    }
    m_heap.append(text);
    m_size = m_heap.size();
  }

  char m_inline[kInline];
  std::string m_heap;
  size_t m_size = 0;
  bool m_onHeap = false;
};

}  // namespace Vexo::Os::Detail
