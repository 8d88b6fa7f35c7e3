/*
 * Keeps a locked, append-only history of staged processes and file uses and answers the
 * process-history service from it. Each added process becomes a shared, immutable fact record plus
 * one counted process object at the same index. Two hash maps point each id and each uid at the
 * latest such index, so a lookup hands out that object with a fresh reference. The record,
 * path-object and item queries scan the file uses in order under a shared hold and build new
 * objects that own copies of their texts. Remote sessions are read from the machine's terminal
 * services, not from staged data.
 */
#include "host/process_history.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "hostapi/evidence_analysis.h"
#include "platform/os/system_info.h"
#include "platform/text/text.h"

namespace Vexo::Host {

namespace {

// The base of the uid given to a process staged with uid 0: id 4 becomes 0x100000004, above every
// 32-bit id.
constexpr uint64_t kUidBase = uint64_t{1} << 32;

// One process as handed out: it shares the staged facts, which never change
// once added (a later process of the same id is added beside them).
class ProcessObject final : public Vexo::VexoObject<ProcessObject, HostProcessObject> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  explicit ProcessObject(std::shared_ptr<const HistoryProcess> facts) : m_facts(std::move(facts)) {}

  const char16_t* GetImagePath() override { return m_facts->imagePath.c_str(); }
  const char16_t* GetCommandLine() override { return m_facts->commandLine.c_str(); }
  const char16_t* GetUserName() override { return m_facts->userName.c_str(); }
  uint64_t GetStartTime() override { return m_facts->startTime; }
  uint32_t GetProcessId() override { return m_facts->id; }
  uint32_t GetParentProcessId() override { return m_facts->parentId; }
  uint64_t GetUid() override { return m_facts->uid; }
  bool QueryProperty(uint32_t code) override {
    {
      std::lock_guard hold(m_marksLock);
      // A mark set through SetProperty wins over the staged property of the same code, whether
      // true or false; a code found in neither answers false.
      if (const auto set = m_marks.find(code); set != m_marks.end()) return set->second;
    }
    const auto found = m_facts->properties.find(code);
    return found != m_facts->properties.end() && found->second;
  }
  // Marks set later (the installer mark) live beside the staged facts.
  bool SetProperty(uint32_t code, bool value) override {
    std::lock_guard hold(m_marksLock);
    m_marks[code] = value;
    return true;
  }
  uint32_t GetProcessType() override { return m_facts->processType; }
  uint32_t GetSessionId() override { return m_facts->sessionId; }
  const uint32_t* GetThreadValue(uint32_t threadId) override {
    const auto found = m_facts->threadValues.find(threadId);
    // Null when the staged facts hold no value for that thread; the pointer is into the shared
    // facts this object keeps alive.
    return found != m_facts->threadValues.end() ? &found->second : nullptr;
  }

 private:
  ~ProcessObject() override = default;

  const std::shared_ptr<const HistoryProcess> m_facts;
  std::mutex m_marksLock;
  std::map<uint32_t, bool> m_marks;
};

}  // namespace

VexoPtr<ProcessHistory> ProcessHistory::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<ProcessHistory>::Adopt(new ProcessHistory(std::move(log)));
}

void ProcessHistory::Add(HistoryProcess process) {
  // The uid is derived before the facts are frozen as const, so the maps and the handed-out object
  // see the same uid.
  if (process.uid == 0) process.uid = kUidBase + process.id;
  auto facts = std::make_shared<const HistoryProcess>(std::move(process));
  VexoPtr<HostProcessObject> object = VexoPtr<HostProcessObject>::Adopt(new ProcessObject(facts));
  std::lock_guard lock(m_mutex);
  // Room in all four first (grown geometrically), so that nothing is left
  // half added when an allocation fails.
  if (m_processes.size() == m_processes.capacity()) m_processes.reserve(std::max<size_t>(16, m_processes.size() * 2));
  m_processObjects.reserve(m_processes.capacity());
  const size_t index = m_processes.size();
  const uint32_t id = facts->id;
  const uint64_t uid = facts->uid;
  m_latestById.reserve(m_latestById.size() + 1);
  m_latestByUid.reserve(m_latestByUid.size() + 1);
  // A later process with the same id or uid takes over the map entry through insert_or_assign,
  // while the earlier one stays in m_processes and keeps its object.
  m_processes.push_back(std::move(facts));
  m_processObjects.push_back(std::move(object));
  m_latestById.insert_or_assign(id, index);
  m_latestByUid.insert_or_assign(uid, index);
}

void ProcessHistory::Clear() {
  std::lock_guard lock(m_mutex);
  // Only the history's references are dropped; objects already handed out keep their callers'
  // references and their facts.
  m_processes.clear();
  m_processObjects.clear();
  m_fileUses.clear();
  m_latestById.clear();
  m_latestByUid.clear();
}

HostProcessObject* ProcessHistory::FindProcess(uint32_t processId) {
  // The record's entry is made only while it records: lookups come per event.
  if (m_log->Recording()) m_log->Record(HostCall{"ProcessHistoryService::FindProcess", {processId}, {}, nullptr});
  return Find(false, processId);
}

HostProcessObject* ProcessHistory::FindProcessByUid(uint64_t uid) {
  if (m_log->Recording()) {
    m_log->Record(HostCall{"ProcessHistoryService::FindProcessByUid", {static_cast<int64_t>(uid)}, {}, nullptr});
  }
  return Find(true, uid);
}

HostProcessObject* ProcessHistory::Find(bool byUid, uint64_t key) {
  std::shared_lock lock(m_mutex);
  return FindLocked(byUid, key);
}

HostProcessObject* ProcessHistory::FindLocked(bool byUid, uint64_t key) {
  size_t index = 0;
  if (byUid) {
    const auto found = m_latestByUid.find(key);
    if (found == m_latestByUid.end()) return nullptr;
    index = found->second;
  } else {
    // Ids are 32-bit, so a larger key returns null instead of being truncated onto a smaller id.
    if (key > UINT32_MAX) return nullptr;
    const auto found = m_latestById.find(static_cast<uint32_t>(key));
    if (found == m_latestById.end()) return nullptr;
    index = found->second;
  }
  // The maps get an index only after both vectors hold that entry, under the same lock, so the
  // index is in range.
  HostProcessObject* object = m_processObjects[index].get();
  object->AddRef();  // the caller's reference
  return object;
}

uint32_t ProcessHistory::ListProcessIds(uint32_t* ids, uint32_t capacity) {
  // Recorded without the Recording check that the lookups make.
  m_log->Record(HostCall{"ProcessHistoryService::ListProcessIds", {}, {}, nullptr});
  std::shared_lock lock(m_mutex);
  // Each id once, in the order of its first process.
  std::vector<uint32_t> distinct;
  distinct.reserve(m_latestById.size());
  std::unordered_map<uint32_t, bool> listed;
  listed.reserve(m_latestById.size());
  for (const auto& process : m_processes) {
    // Processes staged with ids 4, 8, 4 give [4, 8]; emplace fails for the second 4.
    if (listed.emplace(process->id, true).second) distinct.push_back(process->id);
  }
  for (uint32_t i = 0; ids != nullptr && i < capacity && i < distinct.size(); ++i) {
    ids[i] = distinct[i];
  }
  // The full distinct count is returned even when fewer fit: with capacity 1 the example writes 4
  // and returns 2, and a null ids buffer only reports the count.
  return static_cast<uint32_t>(distinct.size());
}

void ProcessHistory::AddFileUse(HistoryFileUse use) {
  std::lock_guard lock(m_mutex);
  // Uses are kept in arrival order, and every query reports them in that order.
  m_fileUses.push_back(std::move(use));
}

namespace {

// A record list that owns its texts and its references to the processes.
class RecordList final : public Vexo::VexoObject<RecordList, HostHistoryRecordList> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  // Takes the reference of `process` (may be null).
  void Add(const HistoryFileUse& use, HostProcessObject* process) {
    // The record's text pointers point into this deque element, which later emplace_back calls do
    // not move; m_records may reallocate because it holds only pointers and values.
    Owned& owned = m_owned.emplace_back();
    // Adopt takes over the reference FindLocked added, so the list releases it when it ends; a
    // null process leaves the entry empty.
    owned.process = VexoPtr<HostProcessObject>::Adopt(process);
    owned.textA = use.path;
    // Text B is the image path of the latest process of that id at query time, or empty when none
    // is staged.
    owned.textB = process != nullptr ? process->GetImagePath() : u"";
    owned.textC = use.detail ? use.textC : u"";
    owned.textD = use.detail ? use.textD : u"";
    HostHistoryRecord record{};
    record.textA = owned.textA.c_str();
    record.time = use.time;
    // A first use gives 0, any later use -1.
    record.firstFlagWord = use.firstUse ? 0 : -1;
    record.process = process;
    record.detailFlag = use.detail ? 1 : 0;
    // Without a known hash, the hash bytes and detailValue keep the zeros from record's value
    // initialisation.
    if (use.md5Known) {
      std::copy(use.md5.begin(), use.md5.end(), record.hash);
      record.detailValue = 1;
    }
    record.textC = owned.textC.c_str();
    record.textD = owned.textD.c_str();
    record.textB = owned.textB.c_str();
    m_records.push_back(record);
  }

  uint32_t GetCount() override { return static_cast<uint32_t>(m_records.size()); }
  const HostHistoryRecord* GetRecord(uint32_t index) override {
    // An index past the end answers null.
    return index < m_records.size() ? &m_records[index] : nullptr;
  }

 private:
  ~RecordList() override = default;

  struct Owned {
    VexoPtr<HostProcessObject> process;
    std::u16string textA, textB, textC, textD;
  };
  std::deque<Owned> m_owned;  // stable addresses for the texts
  std::vector<HostHistoryRecord> m_records;
};

// The object of a path: one entry per use of it.
class PathObject final : public Vexo::VexoObject<PathObject, HostHistoryObject> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  explicit PathObject(std::u16string path) : m_path(std::move(path)) {}
  void Add(const HistoryFileUse& use) {
    m_texts.push_back(use.path);
    // The entry's text points at the deque copy, which stays put as entries are added; the signed
    // time is converted to unsigned.
    m_entries.push_back({m_texts.back().c_str(), use.processId, static_cast<uint64_t>(use.time)});
  }
  const std::u16string& Path() const { return m_path; }

  uint32_t GetEntryCount() override { return static_cast<uint32_t>(m_entries.size()); }
  const HostHistoryEntry* GetEntry(uint32_t index) override {
    return index < m_entries.size() ? &m_entries[index] : nullptr;
  }

 private:
  ~PathObject() override = default;

  std::u16string m_path;
  std::deque<std::u16string> m_texts;
  std::vector<HostHistoryEntry> m_entries;
};

class ItemList final : public Vexo::VexoObject<ItemList, HostProcessItemList> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  // Splits at the first backslash: "HOST\svc" gives domain "HOST" and user "svc"; a name without
  // one gives an empty domain and the whole name as user.
  explicit ItemList(const HistoryProcess& process) {
    const size_t slash = process.userName.find(u'\\');
    m_domain = slash != std::u16string::npos ? process.userName.substr(0, slash) : u"";
    m_user = slash != std::u16string::npos ? process.userName.substr(slash + 1) : process.userName;
    m_image = process.imagePath;
    m_commandLine = process.commandLine;
    // The item is built last, once the strings it points into hold their final values.
    m_item = {process.id, m_user.c_str(), m_domain.c_str(), m_image.c_str(), m_commandLine.c_str()};
  }

  uint32_t GetCount() override { return 1; }
  // Exactly one item, at index 0.
  const HostProcessItem* GetItem(uint32_t index) override { return index == 0 ? &m_item : nullptr; }

 private:
  ~ItemList() override = default;

  std::u16string m_user, m_domain, m_image, m_commandLine;
  HostProcessItem m_item{};
};

bool Admitted(const HistoryFileUse& use, const HostHistoryQueryOptions* options) {
  // Null options or a zero sinceFlag let every use through; otherwise only uses whose time is at
  // least since.
  return options == nullptr || options->sinceFlag == 0 || use.time >= options->since;
}

}  // namespace

template <typename Keep>
HostHistoryRecordList* ProcessHistory::Records(const HostHistoryQueryOptions* options, Keep keep) {
  // One shared hold covers the scan and each process lookup, which is why FindLocked is called
  // here instead of Find, which would take the lock again.
  std::shared_lock lock(m_mutex);
  VexoPtr<RecordList> list;
  for (const HistoryFileUse& use : m_fileUses) {
    if (!keep(use) || !Admitted(use, options)) continue;
    // The list is made at the first match, so a query that matches nothing returns null rather
    // than an empty list.
    if (list == nullptr) list = VexoPtr<RecordList>::Adopt(new RecordList());
    // Each use is paired with the latest process of its id; a use whose process was never staged
    // gets a null process.
    list->Add(use, FindLocked(false, use.processId));
  }
  // Detach hands the list's one reference to the caller.
  return list.Detach();
}

HostHistoryRecordList* ProcessHistory::RecordsOfPath(const char16_t* path, const HostHistoryQueryOptions* options) {
  // The call is recorded before the null check, so a null path still appears in the log, with
  // empty text.
  m_log->Record(HostCall{"ProcessHistoryService::RecordsOfPath", {}, path != nullptr ? path : u"", nullptr});
  if (path == nullptr) return nullptr;
  // Paths match without regard to case.
  return Records(options, [path](const HistoryFileUse& use) { return Text::EqualsNoCase(use.path, path); });
}

HostHistoryRecordList* ProcessHistory::RecordsOfHash(const uint8_t* md5, const HostHistoryQueryOptions* options) {
  m_log->Record(HostCall{"ProcessHistoryService::RecordsOfHash", {}, u"", nullptr});
  // md5 must point at 16 bytes; only uses with a known hash can match.
  if (md5 == nullptr) return nullptr;
  return Records(options, [md5](const HistoryFileUse& use) {
    return use.md5Known && std::equal(use.md5.begin(), use.md5.end(), md5);
  });
}

HostHistoryRecordList* ProcessHistory::RecordsOfProcess(uint32_t processId, const HostHistoryQueryOptions* options) {
  m_log->Record(HostCall{"ProcessHistoryService::RecordsOfProcess", {static_cast<int64_t>(processId)}, u"", nullptr});
  // A process with no admitted uses yields null.
  return Records(options, [processId](const HistoryFileUse& use) { return use.processId == processId; });
}

HostHistoryObject* ProcessHistory::ObjectOfPath(const char16_t* path) {
  m_log->Record(HostCall{"ProcessHistoryService::ObjectOfPath", {}, path != nullptr ? path : u"", nullptr});
  if (path == nullptr) return nullptr;
  std::shared_lock lock(m_mutex);
  VexoPtr<PathObject> object;
  for (const HistoryFileUse& use : m_fileUses) {
    if (!Text::EqualsNoCase(use.path, path)) continue;
    // The object keeps the caller's spelling of the path, which RecordsOfObject matches against
    // later; each entry keeps the use's own spelling.
    if (object == nullptr) object = VexoPtr<PathObject>::Adopt(new PathObject(path));
    object->Add(use);
  }
  return object.Detach();
}

HostHistoryRecordList* ProcessHistory::RecordsOfObject(HostHistoryObject* object,
                                                       const HostHistoryQueryOptions* options) {
  m_log->Record(HostCall{"ProcessHistoryService::RecordsOfObject", {}, u"", object});
  // Only the history's own objects are known here.
  auto* pathObject = dynamic_cast<PathObject*>(object);
  // An object not made by ObjectOfPath answers null.
  if (pathObject == nullptr) return nullptr;
  // The path is copied, so the lambda's reference capture points at a local string for the whole
  // scan.
  const std::u16string path = pathObject->Path();
  return Records(options, [&path](const HistoryFileUse& use) { return Text::EqualsNoCase(use.path, path); });
}

HostProcessItemList* ProcessHistory::ItemsOfProcess(uint64_t processId, const char16_t* path) {
  m_log->Record(HostCall{"ProcessHistoryService::ItemsOfProcess",
                         {static_cast<int64_t>(processId)},
                         path != nullptr ? path : u"",
                         nullptr});
  std::shared_lock lock(m_mutex);
  // With a path, the process must have a use of it, compared without case; a null path skips this
  // check.
  if (path != nullptr && std::none_of(m_fileUses.begin(), m_fileUses.end(), [&](const HistoryFileUse& use) {
        return use.processId == processId && Text::EqualsNoCase(use.path, path);
      })) {
    return nullptr;
  }
  // Staged ids are 32-bit, so a larger id answers null.
  if (processId > UINT32_MAX) return nullptr;
  const auto latest = m_latestById.find(static_cast<uint32_t>(processId));
  // The items come from the latest process of that id, not necessarily the one that made the use.
  return latest != m_latestById.end() ? new ItemList(*m_processes[latest->second]) : nullptr;
}

namespace {

// A host list of remote session records.
class RemoteSessionList final : public IHostList {
 public:
  explicit RemoteSessionList(std::vector<Evidence::RemoteSessionRecord> records) : m_records(std::move(records)) {}
  // Release deletes the list; an iterator it made refers to the list's records, so it must be
  // released first.
  void Release() override { delete this; }
  IHostListIterator* CreateIterator() override { return new Iterator(m_records); }

 private:
  class Iterator final : public IHostListIterator {
   public:
    explicit Iterator(const std::vector<Evidence::RemoteSessionRecord>& records) : m_records(records) {}
    // At the end Current answers null, and Advance stays there, so further Advance calls leave the
    // iterator at the end.
    const void* Current() override { return m_index < m_records.size() ? &m_records[m_index] : nullptr; }
    void Advance() override {
      if (m_index < m_records.size()) ++m_index;
    }
    bool AtEnd() override { return m_index >= m_records.size(); }
    void Release() override { delete this; }

   private:
    const std::vector<Evidence::RemoteSessionRecord>& m_records;
    size_t m_index = 0;
  };

  std::vector<Evidence::RemoteSessionRecord> m_records;
};

// A session fact as text (empty when it cannot be read).
std::u16string SessionText(Os::DWORD session, Os::WTS_INFO_CLASS fact) {
  Os::LPWSTR buffer = nullptr;
  Os::DWORD bytes = 0;
  // A failed query gives an empty text, which CopyField stores as an empty field.
  if (!Os::WTSQuerySessionInformationW(Os::WTS_CURRENT_SERVER_HANDLE, session, fact, &buffer, &bytes)) return {};
  // The text is copied before the buffer is freed.
  std::u16string text(buffer);
  Os::WTSFreeMemory(buffer);
  return text;
}

void CopyField(char16_t (&field)[Evidence::RemoteSessionRecord::kTextUnits], const std::u16string& text) {
  // A longer text keeps its first kTextUnits - 1 units so the terminator always fits; an empty
  // text gives just the terminator.
  const size_t length = std::min<size_t>(text.size(), Evidence::RemoteSessionRecord::kTextUnits - 1);
  std::copy_n(text.begin(), length, field);
  field[length] = u'\0';
}

// The client address of a session as the history's records give it: dotted
// decimal, or eight groups of four lower-case hexadecimal digits; empty
// without one.
std::u16string ClientAddressText(Os::DWORD session) {
  Os::LPWSTR buffer = nullptr;
  Os::DWORD bytes = 0;
  if (!Os::WTSQuerySessionInformationW(Os::WTS_CURRENT_SERVER_HANDLE, session, Os::WTSClientAddress, &buffer, &bytes)) {
    return {};
  }
  Os::WTS_CLIENT_ADDRESS address{};
  // At most sizeof(address) bytes are copied: a shorter answer leaves the rest zero, and a longer
  // one cannot overrun.
  std::memcpy(&address, buffer, std::min<size_t>(bytes, sizeof(address)));
  Os::WTSFreeMemory(buffer);
  std::string text;
  if (address.AddressFamily == 2) {
    text = std::to_string(address.Address[2]) + "." + std::to_string(address.Address[3]) + "." +
           std::to_string(address.Address[4]) + "." + std::to_string(address.Address[5]);
  } else if (address.AddressFamily == 23) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Sixteen bytes, two hex digits each, with a colon before every even byte but the first, give
    // 32 digits in eight groups of four; bytes 0x20, 0x01 start "2001:". Any other family gives an
    // empty text, so the caller skips the session.
    for (size_t i = 0; i < 16; ++i) {
      if (i != 0 && i % 2 == 0) text += ':';
      text += kDigits[address.Address[i] >> 4];
      text += kDigits[address.Address[i] & 0xF];
    }
  }
  return Text::Utf8ToUtf16(text);
}

}  // namespace

IHostList* ProcessHistory::RemoteSessionsOfInterception(uint32_t interceptionId, uint32_t reserved1,
                                                        uint32_t reserved2) {
  m_log->Record(HostCall{
      "ProcessHistoryService::RemoteSessionsOfInterception", {interceptionId, reserved1, reserved2}, {}, nullptr});
  Os::WTS_SESSION_INFOW* sessions = nullptr;
  Os::DWORD count = 0;
  // A failed enumeration answers null, as does finding no remote session.
  if (!Os::WTSEnumerateSessionsW(Os::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return nullptr;
  std::vector<Evidence::RemoteSessionRecord> records;
  for (Os::DWORD index = 0; index < count; ++index) {
    const Os::DWORD id = sessions[index].SessionId;
    const std::u16string address = ClientAddressText(id);
    // Sessions without a readable client address are left out.
    if (address.empty()) continue;
    Evidence::RemoteSessionRecord record{};
    CopyField(record.userName, SessionText(id, Os::WTSUserName));
    CopyField(record.domain, SessionText(id, Os::WTSDomainName));
    CopyField(record.computerName, SessionText(id, Os::WTSClientName));
    CopyField(record.addressText, address);
    records.push_back(record);
  }
  // The session array is freed once every fact has been copied into the records.
  Os::WTSFreeMemory(sessions);
  if (records.empty()) return nullptr;
  // The caller owns the list and ends it with Release.
  return new RemoteSessionList(std::move(records));
}

}  // namespace Vexo::Host
