// Helpers shared by the simulated machine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/native_files.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"

namespace Vexo::Os::Testing {

inline constexpr char16_t kAliceSid[] = u"S-1-5-21-1-2-3-1001";
inline constexpr char16_t kBobSid[] = u"S-1-5-21-1-2-3-1002";
inline constexpr DWORD kAliceProcess = 2000;
inline constexpr DWORD kBobProcess = 2001;

// A machine with alice and bob logged on, each with one process.
inline SimMachineBuilder WithTwoUsers() {
  SimMachineBuilder builder;
  builder.User(kAliceSid, u"alice", u"PC")
      .User(kBobSid, u"bob", u"PC")
      .Process({.id = kAliceProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 2, .userSid = kAliceSid})
      .Process({.id = kBobProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 3, .userSid = kBobSid});
  return builder;
}

// An impersonation token of a process's user, made as the controllers make
// one: limited query of the process, its token for duplicate, impersonate
// and query, then a duplicate at impersonation level.
inline HANDLE ImpersonationTokenOf(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, processId);
  EXPECT_NE(process, nullptr);
  HANDLE primary = nullptr;
  EXPECT_NE(OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, &primary), 0);
  HANDLE token = nullptr;
  EXPECT_NE(DuplicateTokenEx(primary, TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                             TokenImpersonation, &token),
            0);
  CloseHandle(primary);
  CloseHandle(process);
  return token;
}

// Impersonates a process's user on the calling thread for the life of the
// object.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(DWORD processId) : m_token(ImpersonationTokenOf(processId)) {
    EXPECT_NE(SetThreadToken(nullptr, m_token), 0);
  }
  ~ScopedImpersonation() {
    RevertToSelf();
    CloseHandle(m_token);
  }
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

 private:
  HANDLE m_token;
};

// The whole content of a file read through the C run-time open.
inline std::optional<std::string> ReadWholeFile(const char16_t* path) {
  std::FILE* file = _wfopen(path, u"rb");
  if (file == nullptr) {
    return std::nullopt;
  }
  std::string content;
  char buffer[256];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    content.append(buffer, got);
  }
  std::fclose(file);
  return content;
}

// NtOpenFile of an NT path with case-insensitive object attributes.
inline NTSTATUS OpenNt(std::u16string path, ACCESS_MASK access, ULONG options, HANDLE& handle) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IO_STATUS_BLOCK status{};
  return NtOpenFile(&handle, access, &attributes, &status, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    options);
}

// Reads an open file from its current position to its end.
inline std::string ReadHandle(HANDLE file) {
  std::string content;
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) != 0 && got > 0) {
    content.append(buffer, got);
  }
  return content;
}

}  // namespace Vexo::Os::Testing
