/*
 * Stages a download in "<target>.partial" and, on Commit, copies it over the target in 64 KiB
 * blocks before deleting it. The destructor deletes the temporary file unless a commit succeeded.
 * The constructor opens the handle the writer fills, and Commit closes that handle and reopens the
 * file for reading, so all writes must end before Commit.
 */
#include "tracking/file_replacement.h"

#include <vector>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {
namespace {

constexpr Os::DWORD kCopyBlock = 65536;

}  // namespace

StagedFile::StagedFile(std::u16string target) : m_target(std::move(target)), m_temporary(m_target + u".partial") {
  m_handle = Os::CreateFileW(m_temporary.c_str(), Os::GENERIC_WRITE, Os::FILE_SHARE_READ, nullptr, Os::CREATE_ALWAYS,
                             Os::FILE_ATTRIBUTE_ARCHIVE, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE; it is folded into null so Handle() and
  // the checks below test one value.
  if (m_handle == Os::INVALID_HANDLE_VALUE) {
    m_handle = nullptr;
  }
  if (m_handle != nullptr) {
    TraceInformation("downloading into {}", m_temporary);
  }
}

StagedFile::~StagedFile() {
  if (m_handle != nullptr) {
    Os::CloseHandle(m_handle);
    m_handle = nullptr;
  }
  // A failed or skipped Commit leaves m_committed false, so the partial file is removed here.
  if (!m_committed) {
    Os::DeleteFileW(m_temporary.c_str());
  }
}

bool StagedFile::Commit() {
  if (m_handle == nullptr) {
    return false;
  }
  // The write handle is closed first because the reopen below shares only reading, which an open
  // writer would refuse; closing also ends all pending writes.
  Os::CloseHandle(m_handle);
  m_handle = nullptr;
  Os::HANDLE source = Os::CreateFileW(m_temporary.c_str(), Os::GENERIC_READ, Os::FILE_SHARE_READ, nullptr,
                                      Os::OPEN_EXISTING, 0, nullptr);
  if (source == Os::INVALID_HANDLE_VALUE || source == nullptr) {
    return false;
  }
  Os::HANDLE target = Os::CreateFileW(m_target.c_str(), Os::GENERIC_WRITE, Os::FILE_SHARE_READ, nullptr,
                                      Os::CREATE_ALWAYS, Os::FILE_ATTRIBUTE_ARCHIVE, nullptr);
  if (target == Os::INVALID_HANDLE_VALUE || target == nullptr) {
    Os::CloseHandle(source);
    TraceError("the target {} could not be created ({})", m_target, Os::GetLastError());
    return false;
  }
  std::vector<uint8_t> block(kCopyBlock);
  bool copied = true;
  while (true) {
    Os::DWORD read = 0;
    if (!Os::ReadFile(source, block.data(), kCopyBlock, &read, nullptr)) {
      copied = false;
      break;
    }
    // A successful ReadFile reporting zero bytes marks the end of the file.
    if (read == 0) {
      break;
    }
    Os::DWORD written = 0;
    if (!Os::WriteFile(target, block.data(), read, &written, nullptr) || written != read) {
      copied = false;
      break;
    }
  }
  Os::CloseHandle(source);
  Os::CloseHandle(target);
  if (!copied) {
    TraceError("copying the download into {} failed", m_target);
    return false;
  }
  // Set before the delete so the destructor does not try it again; a failed delete leaves the
  // partial file behind.
  m_committed = true;
  Os::DeleteFileW(m_temporary.c_str());
  TraceInformation("downloaded {}", m_target);
  return true;
}

}  // namespace Vexo::Tracking
