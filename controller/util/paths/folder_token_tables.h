// The tables from which the embedded canonizer registers a user's folders,
// in the order they are registered (the first registration of a folder
// wins): the machine folders per architecture, the shell folders and the
// environment variables that name folders.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Vexo::Controller {

// Machine code 1 stands for the native machine; its row is always taken.
inline constexpr uint16_t kNativeMachineRow = 1;

struct MachineFolderRow {
  uint16_t machine;
  std::u16string_view systemToken;
  std::u16string_view programFilesToken;
  std::u16string_view commonFilesToken;
};

// Flag of the shell-folder rows that a roaming profile skips.
inline constexpr uint32_t kSkipForRoamingProfile = 2;

struct FolderTokenRow {
  uint32_t flags;
  int csidl;
  std::u16string_view token;  // the CSIDL name without its prefix
};

struct VariableTokenRow {
  std::u16string_view variable;  // %NAME%
  std::u16string_view token;     // NAME
};

std::span<const MachineFolderRow> MachineFolderTable();
std::span<const FolderTokenRow> FolderTokenTable();
std::span<const VariableTokenRow> VariableTokenTable();

}  // namespace Vexo::Controller
