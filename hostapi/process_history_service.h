// The host's process-history service: what the host knows of the processes
// it has seen, by process id or by the 64-bit uid it gives each process.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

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

 protected:
  ~HostProcessObject() = default;
};

class ProcessHistoryService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{17CD9C7C-7535-8ECD-3284-56B8EF373931}");

  // The latest process of the id with one reference for the caller, or null.
  virtual HostProcessObject* FindProcess(uint32_t processId) = 0;
  // The process of the uid with one reference for the caller, or null.
  virtual HostProcessObject* FindProcessByUid(uint64_t uid) = 0;

 protected:
  ~ProcessHistoryService() = default;
};
