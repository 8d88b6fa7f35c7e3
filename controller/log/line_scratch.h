// A thread's reusable room for the texts a line writer makes for every line
// (the line and its store key): their capacity stays with the thread, so a
// line costs no heap blocks for them once the thread wrote a line as long.
// A writer nested in another on the same thread gets texts of its own, and
// room grown past a large line is given back when the writer is done.
#pragma once

#include <cstddef>
#include <string>

namespace Vexo::Controller {

class LineScratch {
 public:
  LineScratch() {
    Room& room = ThreadRoom();
    if (room.inUse) return;  // nested: the texts of this object
    room.inUse = true;
    m_room = &room;
    m_line = &room.line;
    m_key = &room.key;
    m_line->clear();
    m_key->clear();
  }
  ~LineScratch() {
    if (m_room == nullptr) return;
    if (m_room->line.capacity() > kKeptBytes) std::string().swap(m_room->line);
    if (m_room->key.capacity() * sizeof(char16_t) > kKeptBytes) std::u16string().swap(m_room->key);
    m_room->inUse = false;
  }
  LineScratch(const LineScratch&) = delete;
  LineScratch& operator=(const LineScratch&) = delete;

  std::string& Line() { return *m_line; }
  std::u16string& Key() { return *m_key; }

 private:
  // Room kept past a writer's use; more is freed.
  static constexpr size_t kKeptBytes = 64 * 1024;

  struct Room {
    std::string line;
    std::u16string key;
    bool inUse = false;
  };
  static Room& ThreadRoom() {
    thread_local Room room;
    return room;
  }

  Room* m_room = nullptr;
  std::string m_ownLine;
  std::u16string m_ownKey;
  std::string* m_line = &m_ownLine;
  std::u16string* m_key = &m_ownKey;
};

}  // namespace Vexo::Controller
