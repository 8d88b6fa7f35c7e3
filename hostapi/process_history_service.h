// The host's process-history service: what the host knows of the processes
// it has seen, by process id or by the 64-bit uid it gives each process.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "hostapi/host_list.h"

// One process as the history knows it. Texts are NUL-terminated UTF-16,
// valid while the object lives; an unknown fact is an empty text or 0.
class HostProcessObject : public IVexoInterface {
 public:
  virtual const char16_t* GetImagePath() = 0;
  virtual const char16_t* GetCommandLine() = 0;
  // The process's user as domain, backslash and name.
  virtual const char16_t* GetUserName() = 0;
  // The process's start, as a Windows file time.
  virtual uint64_t GetStartTime() = 0;
  virtual uint32_t GetProcessId() = 0;
  virtual uint32_t GetParentProcessId() = 0;
  // The host's uid of the process.
  virtual uint64_t GetUid() = 0;
  // A boolean property of the process by number; false when unknown.
  virtual bool QueryProperty(uint32_t code) = 0;
  // Sets a boolean property (8: an installer or update process); false when
  // the history keeps no such mark.
  virtual bool SetProperty(uint32_t /*code*/, bool /*value*/) { return false; }
  // The history's type of the process (2 and 3 end a walk up its
  // ancestors); 0 when unknown.
  virtual uint32_t GetProcessType() { return 0; }
  // The Windows session the process runs in; 0 when unknown.
  virtual uint32_t GetSessionId() { return 0; }
  // The history's 32-bit value for one of the process's thread ids (its
  // meaning is the host's), valid while the object lives; null when the
  // history keeps none for that thread.
  virtual const uint32_t* GetThreadValue(uint32_t /*threadId*/) { return nullptr; }

 protected:
  ~HostProcessObject() = default;
};

// What the history's lists hold. Texts are NUL-terminated UTF-16 (never
// null; empty when unknown) and every pointer is valid while the list that
// handed it out lives; no reference is taken for the caller.

// Which records a query wants: with sinceFlag 1 only those at or after
// `since` (seconds since 1970).
struct HostHistoryQueryOptions {
  uint32_t sinceFlag = 0;
  uint32_t reserved = 0;
  int64_t since = 0;
};

// One use of a file by a process.
struct HostHistoryRecord {
  const char16_t* textA;       // the file's path
  int64_t time;                // seconds since 1970
  int32_t firstFlagWord;       // not negative: the use was the first one
  HostProcessObject* process;  // the process that used it, or null
  uint8_t detailFlag;          // texts C and D are given
  uint8_t hash[16];            // the file's MD5 when detailValue is not 0
  uint32_t detailValue;
  const char16_t* textC;
  const char16_t* textD;
  const char16_t* textB;  // the process's image path
};

class HostHistoryRecordList : public IVexoInterface {
 public:
  virtual uint32_t GetCount() = 0;
  // Null past the end.
  virtual const HostHistoryRecord* GetRecord(uint32_t index) = 0;

 protected:
  ~HostHistoryRecordList() = default;
};

// The history's object of a path: one entry per process that used it.
struct HostHistoryEntry {
  const char16_t* text;  // the path as that process named it
  uint32_t id;           // the process id
  uint64_t time;         // seconds since 1970
};

class HostHistoryObject : public IVexoInterface {
 public:
  virtual uint32_t GetEntryCount() = 0;
  virtual const HostHistoryEntry* GetEntry(uint32_t index) = 0;

 protected:
  ~HostHistoryObject() = default;
};

// One process item: the process and its user.
struct HostProcessItem {
  uint32_t id;
  const char16_t* user;
  const char16_t* domain;
  const char16_t* third;   // the image path
  const char16_t* fourth;  // the command line
};

class HostProcessItemList : public IVexoInterface {
 public:
  virtual uint32_t GetCount() = 0;
  virtual const HostProcessItem* GetItem(uint32_t index) = 0;

 protected:
  ~HostProcessItemList() = default;
};

class ProcessHistoryService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{17CD9C7C-7535-8ECD-3284-56B8EF373931}");

  // The latest process of the id with one reference for the caller, or null.
  virtual HostProcessObject* FindProcess(uint32_t processId) = 0;
  // The process of the uid with one reference for the caller, or null.
  virtual HostProcessObject* FindProcessByUid(uint64_t uid) = 0;

  // Lists and objects come with one reference for the caller, or null when
  // the history holds nothing for the query.
  // The uses of a path (compared ignoring case), oldest first.
  virtual HostHistoryRecordList* RecordsOfPath(const char16_t* path, const HostHistoryQueryOptions* options) = 0;
  // The uses of files whose content has this MD5, oldest first.
  virtual HostHistoryRecordList* RecordsOfHash(const uint8_t* md5, const HostHistoryQueryOptions* options) = 0;
  virtual HostHistoryObject* ObjectOfPath(const char16_t* path) = 0;
  // The uses of the object's path.
  virtual HostHistoryRecordList* RecordsOfObject(HostHistoryObject* object, const HostHistoryQueryOptions* options) = 0;
  // The process's item; with a path, only when the process used that path.
  virtual HostProcessItemList* ItemsOfProcess(uint64_t processId, const char16_t* path) = 0;
  // The uses of files by the process, oldest first.
  virtual HostHistoryRecordList* RecordsOfProcess(uint32_t /*processId*/, const HostHistoryQueryOptions* /*options*/) {
    return nullptr;
  }
  // The ids of every process the history knows, each once, into `ids` (at
  // most `capacity` of them); answers how many there are.
  virtual uint32_t ListProcessIds(uint32_t* /*ids*/, uint32_t /*capacity*/) { return 0; }
  // The remote sessions known for an interception (the two further
  // arguments are 0), as a host list whose elements are the host's remote
  // session records (hostapi/evidence_analysis.h); null when none is known.
  virtual IHostList* RemoteSessionsOfInterception(uint32_t /*interceptionId*/, uint32_t /*reserved1*/,
                                                  uint32_t /*reserved2*/) {
    return nullptr;
  }

 protected:
  ~ProcessHistoryService() = default;
};
