#include "decoy/tests/decoy_test_support.h"

#include <cstdio>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"

namespace Vexo::Decoy::Testing {

std::vector<std::u16string> NamesIn(const std::u16string& folder) {
  std::vector<std::u16string> names;
  Os::WIN32_FIND_DATAW data{};
  Os::HANDLE find = Os::FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == Os::INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    const std::u16string name = data.cFileName;
    if (name != u"." && name != u"..") {
      names.push_back(name);
    }
  } while (Os::FindNextFileW(find, &data) != 0);
  Os::FindClose(find);
  return names;
}

std::optional<std::string> ContentOf(const std::u16string& path) {
  std::FILE* stream = Os::_wfopen(path.c_str(), u"rb");
  if (stream == nullptr) {
    return std::nullopt;
  }
  std::string content;
  char buffer[512];
  size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), stream)) > 0) {
    content.append(buffer, count);
  }
  std::fclose(stream);
  return content;
}

void WriteContent(const std::u16string& path, const std::string& content) {
  Os::HANDLE file = Os::CreateFileW(path.c_str(), Os::GENERIC_WRITE, 0, nullptr, Os::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, Os::INVALID_HANDLE_VALUE);
  Os::DWORD written = 0;
  Os::WriteFile(file, content.data(), static_cast<Os::DWORD>(content.size()), &written, nullptr);
  Os::CloseHandle(file);
}

}  // namespace Vexo::Decoy::Testing
