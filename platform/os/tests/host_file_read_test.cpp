/*
 * Exercises ReadHostFile against real files in a temporary host folder. A regular file whose size
 * is at most the limit is read whole. A larger one gives kTooLarge with its size but no bytes.
 * Folders, devices and pipes give kNotRegular, and absent paths give kMissing. Before each test
 * the fixture creates a folder named after the process id, and afterwards it removes that folder
 * with everything inside.
 */
#include "platform/os/host_file_read.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace Vexo::Os {
namespace {

class HostFileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder =
        std::filesystem::temp_directory_path() / ("host_file_read_" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(m_folder);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  // Writes in binary mode so the file's size equals text.size() exactly; the temporary stream is
  // flushed and closed at the end of the statement, before the path is returned.
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    std::filesystem::path path = m_folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path m_folder;
};

TEST_F(HostFileReadTest, RegularFilesUpToTheLimit) {
  const struct {
    const char* name;
    std::string text;
    uint64_t most;
    HostFileRead result;
  } cases[] = {
      {"empty", "", 4, HostFileRead::kRead},
      {"below the limit", "abc", 4, HostFileRead::kRead},
      {"at the limit", "abcd", 4, HostFileRead::kRead},
      {"one byte past the limit", "abcde", 4, HostFileRead::kTooLarge},
      {"empty with no room", "", 0, HostFileRead::kRead},
      {"a byte with no room", "a", 0, HostFileRead::kTooLarge},
      {"larger than a first block", std::string(70'000, 'x'), 70'000, HostFileRead::kRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostFile file = ReadHostFile(Write("file.bin", c.text), c.most);
    EXPECT_EQ(file.result, c.result);
    // The size is reported even when the file is refused: "abcde" against a limit of 4 gives
    // kTooLarge and size 5.
    EXPECT_EQ(file.size, c.text.size());
    // Bytes come back only on kRead; a file over the limit comes back with no bytes.
    EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), c.result == HostFileRead::kRead ? c.text : "");
  }
}

// Devices and pipes are refused at once, without a read: /dev/zero and
// /dev/urandom never end, a pipe without a writer never answers.
TEST_F(HostFileReadTest, EverythingButARegularFileIsRefusedAtOnce) {
  const std::filesystem::path fifo = m_folder / "pipe";
  // A FIFO with owner read and write; nothing ever opens it for writing, so reading it would
  // block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::filesystem::path path;
    HostFileRead result;
  } cases[] = {
      {"a folder", m_folder, HostFileRead::kNotRegular},
      {"/dev/zero", "/dev/zero", HostFileRead::kNotRegular},
      {"/dev/urandom", "/dev/urandom", HostFileRead::kNotRegular},
      {"a pipe with no writer", fifo, HostFileRead::kNotRegular},
      {"a missing file", m_folder / "missing", HostFileRead::kMissing},
      {"below a file", Write("plain", "x") / "below", HostFileRead::kMissing},
      {"an empty path", "", HostFileRead::kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit, one mebibyte, is far above every case, so each result comes from the kind of path
    // alone. A regular file used as a folder counts as kMissing, not as a refusal.
    const HostFile file = ReadHostFile(c.path, 1 << 20);
    EXPECT_EQ(file.result, c.result);
    EXPECT_TRUE(file.bytes.empty());
  }
}

}  // namespace
}  // namespace Vexo::Os
