// Helpers shared by the decoy plug-in's tests: the staged machine with two
// user profiles, and what a folder of it holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/machine.h"

namespace Vexo::Decoy::Testing {

// A 64-bit workstation with alice and bob, each with a profile folder, and
// the public documents folder.
inline Os::SimMachineBuilder TwoProfileMachine() {
  Os::SimMachineBuilder builder;
  builder.User(u"S-1-5-21-1-2-3-1001", u"alice", u"PC")
      .User(u"S-1-5-21-1-2-3-1002", u"bob", u"PC")
      .Directory(u"C:\\Users\\alice\\Desktop")
      .Directory(u"C:\\Users\\bob\\Desktop")
      .Directory(u"C:\\Users\\Public\\Documents");
  return builder;
}

// The six decoy directories of that machine, in the list's (byte) order.
inline const std::vector<std::string>& SixDecoyDirectories() {
  static const std::vector<std::string> directories = {
      "C:\\!QVHS.Bin\\",
      "C:\\Users\\!QVHS.Bin\\",
      "C:\\Users\\Public\\Documents\\!QVHS.Bin\\",
      "C:\\Users\\Public\\Documents\\\xCE\xA9QVHS.Bin\\",
      "C:\\Users\\\xCE\xA9QVHS.Bin\\",
      "C:\\\xCE\xA9QVHS.Bin\\",
  };
  return directories;
}

// The names in a folder (without "." and ".."), in listing order; empty for a
// missing folder.
std::vector<std::u16string> NamesIn(const std::u16string& folder);

// The bytes of a file, or nothing when it cannot be read.
std::optional<std::string> ContentOf(const std::u16string& path);

// Writes a file's bytes (creating or truncating it).
void WriteContent(const std::u16string& path, const std::string& content);

// Runs `body` on a thread of its own and waits for it; a body still running
// after `limit` of real time (a stop that hangs) fails the test and ends the
// binary, since the thread cannot be taken back.
void RunBounded(const char* what, const std::function<void()>& body,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace Vexo::Decoy::Testing
