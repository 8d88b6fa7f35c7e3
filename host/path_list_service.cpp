/*
 * Serves path lists by kind. SetList stores or replaces the entries for a kind. GetPathList
 * records every request and hands out a List holding its own copy of the entries. Each List counts
 * itself in a shared atomic counter from construction until Release, so OpenLists tells how many
 * handed-out lists are still held.
 */
#include "host/path_list_service.h"

#include <atomic>

namespace Vexo::Host {

class PathListService::Iterator final : public IHostListIterator {
 public:
  explicit Iterator(const std::vector<std::u16string>& entries) : m_entries(entries) {}
  const void* Current() override { return m_next < m_entries.size() ? m_entries[m_next].c_str() : nullptr; }
  void Advance() override { ++m_next; }
  bool AtEnd() override { return m_next >= m_entries.size(); }
  void Release() override { delete this; }

 private:
  ~Iterator() = default;
  // Refers to the List's own entries instead of copying them, so an iterator must be released
  // before the List that made it.
  const std::vector<std::u16string>& m_entries;
  size_t m_next = 0;
};

class PathListService::List final : public IHostList {
 public:
  List(std::vector<std::u16string> entries, std::shared_ptr<std::atomic<size_t>> open)
      : m_entries(std::move(entries)), m_open(std::move(open)) {
    ++*m_open;
  }
  void Release() override { delete this; }
  IHostListIterator* CreateIterator() override { return new Iterator(m_entries); }

 private:
  ~List() { --*m_open; }
  std::vector<std::u16string> m_entries;
  // The counter is shared, so it stays alive while any List still holds it, even after the service
  // is gone.
  std::shared_ptr<std::atomic<size_t>> m_open;
};

VexoPtr<PathListService> PathListService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<PathListService>::Adopt(new PathListService(std::move(log)));
}

void PathListService::SetList(uint32_t kind, std::vector<std::u16string> entries) {
  std::lock_guard lock(m_mutex);
  m_lists[kind] = std::move(entries);
}

size_t PathListService::OpenLists() const { return m_open->load(); }

bool PathListService::GetPathList(IHostList** list, uint32_t kind) {
  m_log->Record(HostCall{"HostPathListService::GetPathList", {kind}, {}, nullptr});
  // A null out-pointer or an unknown kind answers false and leaves *list untouched; the request is
  // recorded first in either case.
  if (list == nullptr) {
    return false;
  }
  std::lock_guard lock(m_mutex);
  auto it = m_lists.find(kind);
  if (it == m_lists.end()) {
    return false;
  }
  *list = new List(it->second, m_open);
  return true;
}

}  // namespace Vexo::Host
