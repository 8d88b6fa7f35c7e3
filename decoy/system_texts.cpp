/*
 * Wraps three system calls that fill UTF-16 buffers and turns their results into strings cut at
 * the first NUL.
 */
#include "decoy/system_texts.h"

#include <vector>

#include "platform/os/processes.h"
#include "platform/os/profiles.h"
#include "platform/os/system_info.h"

namespace Vexo::Decoy {
namespace {

constexpr Os::UINT kSystemDirectoryCapacity = 520;
constexpr Os::DWORD kModulePathCapacity = 260;

// Copies the whole buffer and cuts it at the first NUL; a buffer with no NUL is kept whole.
std::u16string UpToNul(const std::vector<char16_t>& buffer) {
  std::u16string text(buffer.data(), buffer.size());
  const size_t nul = text.find(u'\0');
  return nul == std::u16string::npos ? text : text.substr(0, nul);
}

}  // namespace

std::u16string GetSystemDirectoryText() {
  std::vector<char16_t> buffer(kSystemDirectoryCapacity, u'\0');
  if (Os::GetSystemDirectoryW(buffer.data(), kSystemDirectoryCapacity) == 0) {
    return {};
  }
  return UpToNul(buffer);
}

std::u16string ServiceImageSubject() {
  std::vector<char16_t> buffer(kModulePathCapacity, u'\0');
  // The result is not checked. On failure the buffer stays zeroed, the folder is empty, and the
  // subject becomes \\?\\KVHSService.exe.
  Os::GetModuleFileNameExW(Os::GetCurrentProcess(), nullptr, buffer.data(), kModulePathCapacity);
  const std::u16string program = UpToNul(buffer);
  const size_t slash = program.rfind(u'\\');
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : program.substr(0, slash);
  return u"\\\\?\\" + folder + u"\\KVHSService.exe";
}

std::u16string ExpandEnvironmentText(std::u16string_view text) {
  const std::u16string source(text);
  // The first call asks for the size needed, including the terminating NUL. A result of 0 yields
  // an empty string.
  const Os::DWORD needed = Os::ExpandEnvironmentStringsW(source.c_str(), nullptr, 0);
  if (needed == 0) {
    return {};
  }
  std::vector<char16_t> buffer(needed, u'\0');
  Os::ExpandEnvironmentStringsW(source.c_str(), buffer.data(), needed);
  return UpToNul(buffer);
}

}  // namespace Vexo::Decoy
