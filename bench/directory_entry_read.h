// A file's directory entry read by the machine's native calls, as the file
// identity reads it: the comparator of the benchmarks that time identities.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"
#include "platform/os/security.h"

namespace Vexo::Bench {

// The directory's entry for `name` read under the token: the directory
// opened, queried for the one name and closed; false when any call fails.
inline bool ReadDirectoryEntryDirectly(Os::HANDLE token, std::u16string& directoryNt, std::u16string& name) {
  Os::UNICODE_STRING directoryName{};
  Os::UNICODE_STRING entryName{};
  Os::RtlInitUnicodeString(&directoryName, directoryNt.data());
  Os::RtlInitUnicodeString(&entryName, name.data());
  Os::OBJECT_ATTRIBUTES attributes{sizeof(Os::OBJECT_ATTRIBUTES), nullptr, &directoryName,
                                   Os::OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
  uint64_t buffer[256];
  Os::IO_STATUS_BLOCK status{};
  Os::HANDLE directory = nullptr;
  Os::SetThreadToken(nullptr, token);
  bool read = Os::NtOpenFile(&directory, 0x80100081, &attributes, &status, 7, 0x120) == 0;
  read = read && Os::NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer, sizeof(buffer),
                                          Os::FileDirectoryInformation, 1, &entryName, 1) == 0;
  if (directory != nullptr) Os::CloseHandle(directory);
  Os::RevertToSelf();
  benchmark::DoNotOptimize(buffer);
  return read;
}

}  // namespace Vexo::Bench
