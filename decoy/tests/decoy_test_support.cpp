/*
 * Implements the helpers declared in the header on the platform's Win32-style calls: listing a
 * folder, reading and writing whole files, and a watchdog that runs a test body on its own thread
 * and aborts the process when the body overruns its limit.
 */
#include "decoy/tests/decoy_test_support.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"

namespace Vexo::Decoy::Testing {

std::vector<std::u16string> NamesIn(const std::u16string& folder) {
  std::vector<std::u16string> names;
  Os::WIN32_FIND_DATAW data{};
  // Appending \* makes the search return every entry of the folder. A missing folder gives the
  // invalid handle, so the result is an empty vector rather than a failure.
  Os::HANDLE find = Os::FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == Os::INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    const std::u16string name = data.cFileName;
    // The search also reports entries for the folder itself and its parent, so they are dropped
    // here; an empty folder therefore yields no names.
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
  // Reads in 512-byte chunks until fread returns zero. An empty file gives an empty string, and
  // only a failed open gives nullopt.
  while ((count = std::fread(buffer, 1, sizeof(buffer), stream)) > 0) {
    content.append(buffer, count);
  }
  std::fclose(stream);
  return content;
}

void WriteContent(const std::u16string& path, const std::string& content) {
  Os::HANDLE file = Os::CreateFileW(path.c_str(), Os::GENERIC_WRITE, 0, nullptr, Os::CREATE_ALWAYS, 0, nullptr);
  // On failure, gtest's ASSERT returns from this void helper at once and fails the test before any
  // write is attempted.
  ASSERT_NE(file, Os::INVALID_HANDLE_VALUE);
  Os::DWORD written = 0;
  Os::WriteFile(file, content.data(), static_cast<Os::DWORD>(content.size()), &written, nullptr);
  Os::CloseHandle(file);
}

void RunBounded(const char* what, const std::function<void()>& body, std::chrono::seconds limit) {
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  // The runner holds its own reference to the shared flag and condition variable. It sets done
  // under the lock so the waiter's predicate cannot miss it.
  std::thread runner([shared, &body] {
    body();
    std::lock_guard guard(shared->lock);
    shared->done = true;
    shared->changed.notify_all();
  });
  std::unique_lock guard(shared->lock);
  // The predicate covers spurious wakeups and a body that finished before the wait began. False
  // means the limit passed with done still false, and the process is aborted because the running
  // thread can be neither joined nor stopped.
  if (!shared->changed.wait_for(guard, limit, [&] { return shared->done; })) {
    std::fprintf(stderr, "%s did not end within %lld s\n", what, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }
  guard.unlock();
  runner.join();
}

}  // namespace Vexo::Decoy::Testing
