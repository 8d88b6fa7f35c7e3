/*
 * Answers the simulated machine's profile and environment queries: the profiles directory, profile
 * type, shell folders, the temporary path and variable expansion. Folder and variable rows may be
 * tagged with a guest machine, and FindRow prefers a row tagged for the caller over an untagged
 * one. A process's variables come from its staged block when it has one; otherwise
 * CurrentEnvironment merges the machine's rows with its user's, one entry per name. Both expansion
 * calls share ExpandText and differ only in lookup: the token's user then the machine, or the
 * current environment.
 */
#include "platform/os/profiles.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/machine_state.h"
#include "platform/os/security.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;
using Detail::MachineState;

// The user a token stands for; nullopt with `error` set for a handle that is
// not a token with query access.
std::optional<std::u16string> TokenUserSid(MachineState& machine, HANDLE token, DWORD& error) {
  Detail::HandleEntry* entry = Detail::FindHandle(machine, token);
  if (entry == nullptr || !std::holds_alternative<Detail::TokenObject>(entry->object)) {
    error = ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  // Only TOKEN_QUERY is required to read the token's user.
  if ((entry->access & TOKEN_QUERY) == 0) {
    error = ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  return std::get<Detail::TokenObject>(entry->object).token->userSid;
}

// A row for the caller's architecture wins over the native row.
template <typename Row, typename Matches>
const Row* FindRow(const std::vector<Row>& rows, WORD guestMachine, Matches matches) {
  // The first untagged match is kept as a fallback while the scan goes on. A match tagged for the
  // caller returns at once, and rows tagged for other machines are never chosen.
  const Row* native = nullptr;
  for (const auto& row : rows) {
    if (!matches(row)) {
      continue;
    }
    if (guestMachine != IMAGE_FILE_MACHINE_UNKNOWN && row.guestMachine == guestMachine) {
      return &row;
    }
    if (row.guestMachine == IMAGE_FILE_MACHINE_UNKNOWN && native == nullptr) {
      native = &row;
    }
  }
  return native;
}

std::optional<std::u16string> LookupVariable(const MachineState& machine, const UserAccount* user,
                                             std::u16string_view name) {
  const WORD guest = Detail::CurrentGuestMachine(machine);
  auto named = [&](const EnvironmentVariable& variable) { return Detail::EqualsNoCase(variable.name, name); };
  // The user's rows are searched first and win. A null user searches the machine rows alone.
  if (user != nullptr) {
    if (const EnvironmentVariable* variable = FindRow(user->environment, guest, named)) {
      return variable->value;
    }
  }
  if (const EnvironmentVariable* variable = FindRow(machine.model.environment, guest, named)) {
    return variable->value;
  }
  return std::nullopt;
}

// Replaces each %NAME% whose value `lookup` knows; unknown names stay as
// written.
template <typename Lookup>
std::u16string ExpandText(std::u16string_view text, Lookup lookup) {
  std::u16string expanded;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find(u'%', at);
    // An opening % with no closing one ends expansion, and the rest is copied as written.
    const size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      expanded += text.substr(at);
      break;
    }
    expanded += text.substr(at, open - at);
    const std::u16string_view name = text.substr(open + 1, close - open - 1);
    // An empty name, from %%, is kept as written and never looked up.
    std::optional<std::u16string> value = name.empty() ? std::nullopt : lookup(name);
    // Example: with X = 1, A%X%B gives A1B. In %Y%X% with Y unknown, %Y% is kept and scanning
    // resumes after it, so X% is copied as plain text.
    expanded += value ? std::u16string_view(*value) : text.substr(open, close - open + 1);
    at = close + 1;
  }
  return expanded;
}

using NamedValues = std::vector<std::pair<std::u16string, std::u16string>>;

// The current process's variables: its staged block, or, when it has none,
// the machine's variables and its user's (which win), one per name.
NamedValues CurrentEnvironment(const MachineState& machine) {
  NamedValues values;
  const ProcessEntry* self = Detail::CurrentProcessEntry(machine);
  if (self != nullptr && self->environment && !self->environment->empty()) {
    for (const std::u16string& entry : *self->environment) {
      // The search for '=' starts at index 1, so a name that begins with '=' keeps it. Entries
      // without '=' are dropped.
      const size_t equals = entry.find(u'=', 1);
      if (equals != std::u16string::npos) {
        values.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
      }
    }
    return values;
  }
  const WORD guest = Detail::CurrentGuestMachine(machine);
  auto add = [&](const std::vector<EnvironmentVariable>& rows) {
    for (const auto& row : rows) {
      auto named = [&](const EnvironmentVariable& variable) { return Detail::EqualsNoCase(variable.name, row.name); };
      // Keeps a row only if FindRow would choose it for its own name, so rows tagged for other
      // machines, and later duplicates, drop out.
      if (FindRow(rows, guest, named) != &row) {
        continue;  // another row of that name applies to the caller
      }
      auto same = std::find_if(values.begin(), values.end(),
                               [&](const auto& value) { return Detail::EqualsNoCase(value.first, row.name); });
      // A user row whose name the machine rows already gave replaces the value in place, keeping
      // the machine's spelling and position.
      if (same != values.end()) {
        same->second = row.value;
      } else {
        values.emplace_back(row.name, row.value);
      }
    }
  };
  // The machine rows go first so that the user's rows overwrite them.
  add(machine.model.environment);
  if (self != nullptr) {
    if (const UserAccount* user = Detail::FindAccount(machine, self->userSid)) {
      add(user->environment);
    }
  }
  return values;
}

std::optional<std::u16string> FindValue(const NamedValues& values, std::u16string_view name) {
  // The first entry with a name, ignoring case, wins, which matters only for a staged block that
  // repeats a name.
  for (const auto& [key, value] : values) {
    if (Detail::EqualsNoCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

BOOL GetProfilesDirectoryW(LPWSTR directory, DWORD* size) {
  if (size == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  // The drive of the Windows directory plus \Users. Example: C:\Windows gives C:\Users.
  const std::u16string profiles = machine->model.windowsDirectory.substr(0, 2) + u"\\Users";
  // Whether it fits or not, *size receives the length counting the NUL, so a null buffer returns
  // the size needed.
  if (directory == nullptr || !Detail::CopyText(profiles, directory, *size)) {
    *size = static_cast<DWORD>(profiles.size() + 1);
    return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  *size = static_cast<DWORD>(profiles.size() + 1);
  return 1;
}

BOOL GetProfileType(DWORD* flags) {
  if (flags == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const UserAccount* user = Detail::FindAccount(*machine, Detail::EffectiveUserSid(*machine));
  // A user with no profile path counts as having no profile.
  if (user == nullptr || user->profilePath.empty()) {
    return FailWith<BOOL>(ERROR_FILE_NOT_FOUND, 0);
  }
  *flags = user->profileType;
  return 1;
}

HRESULT SHGetFolderPathW(HWND /*owner*/, int folder, HANDLE token, DWORD /*flags*/, LPWSTR path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  // Emptied first, so every later failure leaves an empty string.
  path[0] = u'\0';
  // Flag bits are cleared, so only the folder number selects the row.
  const int csidl = folder & ~CSIDL_FLAG_MASK;
  Detail::MachineLock machine;
  std::u16string sid;
  if (token == nullptr) {
    sid = Detail::EffectiveUserSid(*machine);
  } else {
    DWORD error = ERROR_SUCCESS;
    std::optional<std::u16string> user = TokenUserSid(*machine, token, error);
    // A handle that is not a queryable token gives E_INVALIDARG, not its Win32 error.
    if (!user) {
      return E_INVALIDARG;
    }
    sid = *user;
  }
  const WORD guest = Detail::CurrentGuestMachine(*machine);
  auto same = [&](const ShellFolder& row) { return row.csidl == csidl; };
  const ShellFolder* found = nullptr;
  // The user's folder rows are tried first, then the machine's. A sid with no account goes
  // straight to the machine rows.
  if (const UserAccount* account = Detail::FindAccount(*machine, sid)) {
    found = FindRow(account->folders, guest, same);
  }
  if (found == nullptr) {
    found = FindRow(machine->model.folders, guest, same);
  }
  // The buffer is taken to hold MAX_PATH units.
  if (found == nullptr || !Detail::CopyText(found->path, path, MAX_PATH)) {
    return E_FAIL;
  }
  return S_OK;
}

BOOL ExpandEnvironmentStringsForUserW(HANDLE token, LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr || destination == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const UserAccount* user = nullptr;
  // With no token, or a token whose sid has no account, only the machine rows apply.
  if (token != nullptr) {
    DWORD error = ERROR_SUCCESS;
    std::optional<std::u16string> sid = TokenUserSid(*machine, token, error);
    if (!sid) {
      return FailWith<BOOL>(error, 0);
    }
    user = Detail::FindAccount(*machine, *sid);
  }
  const std::u16string expanded =
      ExpandText(source, [&](std::u16string_view name) { return LookupVariable(*machine, user, name); });
  // Unlike ExpandEnvironmentStringsW, a failure here does not report the size needed.
  if (!Detail::CopyText(expanded, destination, size)) {
    return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  return 1;
}

LPWSTR GetEnvironmentStringsW() {
  Detail::MachineLock machine;
  std::u16string block;
  for (const auto& [name, value] : CurrentEnvironment(*machine)) {
    block += name;
    block += u'=';
    block += value;
    block += u'\0';
  }
  block += u'\0';
  // The caller owns this array and must release it with FreeEnvironmentStringsW, which matches it
  // with delete[].
  auto* copy = new char16_t[block.size()];
  std::memcpy(copy, block.data(), block.size() * sizeof(char16_t));
  return copy;
}

BOOL FreeEnvironmentStringsW(LPWSTR block) {
  delete[] block;
  return 1;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) {
    return FailWith<DWORD>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const NamedValues values = CurrentEnvironment(*machine);
  const std::u16string expanded = ExpandText(source, [&](std::u16string_view name) { return FindValue(values, name); });
  // Answers the units needed, counting the NUL, whether or not anything was written. Example: x
  // needs 2, so size 1 writes nothing and still answers 2.
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination != nullptr && needed <= size) {
    Detail::CopyText(expanded, destination, size);
  }
  return needed;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  Detail::MachineLock machine;
  const NamedValues values = CurrentEnvironment(*machine);
  std::optional<std::u16string> folder;
  // Uses the first non-empty value among TMP, TEMP and USERPROFILE; empty values are skipped, and
  // when none applies the Windows directory is used.
  for (std::u16string_view name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
    folder = FindValue(values, name);
    if (folder && !folder->empty()) {
      break;
    }
    folder.reset();
  }
  std::u16string path = folder ? *folder : machine->model.windowsDirectory;
  // The answer always ends in a backslash.
  if (path.empty() || path.back() != u'\\') {
    path += u'\\';
  }
  // A buffer too small answers the size needed counting the NUL. A buffer that fits answers the
  // length without it.
  if (buffer == nullptr || !Detail::CopyText(path, buffer, bufferLength)) {
    return static_cast<DWORD>(path.size() + 1);
  }
  return static_cast<DWORD>(path.size());
}

}  // namespace Vexo::Os
