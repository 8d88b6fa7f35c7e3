// Reading and writing files of the simulated machine in tests.
#pragma once

#include <optional>
#include <string>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"
#include "tracking/fact_sources.h"

namespace Vexo::Tracking::Testing {

inline std::optional<std::string> ReadMachineFile(const std::u16string& path) { return ReadWholeFile(path); }

// A handle of the machine's file, closed with the object.
class MachineFile {
 public:
  MachineFile(const std::u16string& path, Os::ACCESS_MASK access, Os::DWORD disposition)
      : m_handle(Os::CreateFileW(path.c_str(), access, Os::FILE_SHARE_READ, nullptr, disposition, 0, nullptr)) {}
  ~MachineFile() {
    if (Valid()) {
      Os::CloseHandle(m_handle);
    }
  }
  MachineFile(const MachineFile&) = delete;
  MachineFile& operator=(const MachineFile&) = delete;
  bool Valid() const { return m_handle != nullptr && m_handle != Os::INVALID_HANDLE_VALUE; }
  Os::HANDLE Get() const { return m_handle; }

 private:
  Os::HANDLE m_handle;
};

}  // namespace Vexo::Tracking::Testing
