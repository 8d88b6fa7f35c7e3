/*
 * Implements the registry calls over the machine's in-memory key tree, each call under the machine
 * lock. An open handle keeps only its hive and its key names, as the registry spells them, and no
 * pointer into the tree. So every query walks the path again from the hive root with FindKey, and
 * answers ERROR_FILE_NOT_FOUND if the key is gone. RegOpenKeyExW appends the split subkey to the
 * parent's stored path, lets ApplyView insert the 32-bit view node, then resolves the result. The
 * two predefined roots are recognised by value and never enter the handle table.
 */
#include "platform/os/registry.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/machine_state.h"

namespace Vexo::Os {
namespace {

using Detail::EqualsNoCase;
using Detail::KeyObject;
using Detail::MachineState;

constexpr std::u16string_view kSoftware = u"SOFTWARE";
constexpr std::u16string_view kX86ViewNode = u"WOW6432Node";
constexpr std::u16string_view kArm32ViewNode = u"WowAA32Node";
// The hive RegOpenCurrentUser falls back to when no key under HKEY_USERS is named by the effective
// user's SID.
constexpr std::u16string_view kDefaultUser = u".DEFAULT";

// Splits on backslashes and drops empty pieces, so leading, trailing and doubled separators are
// ignored: u"\\SOFTWARE\\\\Foo\\" gives {SOFTWARE, Foo}. A null or empty path gives no names,
// which resolves to the parent key itself.
std::vector<std::u16string> SplitKeyPath(const char16_t* path) {
  std::vector<std::u16string> names;
  if (path == nullptr) {
    return names;
  }
  const std::u16string_view text(path);
  size_t start = 0;
  // The test is <= so that the piece after the last backslash is still taken; the loop stops once
  // start has passed the end.
  while (start <= text.size()) {
    size_t end = text.find(u'\\', start);
    if (end == std::u16string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      names.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return names;
}

// Every hive other than LocalMachine maps to the users tree.
RegistryKey& HiveRoot(MachineState& machine, Hive hive) {
  return hive == Hive::LocalMachine ? machine.model.localMachine : machine.model.users;
}

// The open key behind a handle; the predefined roots are keys too.
std::optional<KeyObject> KeyOf(MachineState& machine, HKEY key) {
  // A predefined root is a KeyObject with an empty path, i.e. the hive's root itself.
  if (key == HKEY_LOCAL_MACHINE) {
    return KeyObject{Hive::LocalMachine, {}};
  }
  if (key == HKEY_USERS) {
    return KeyObject{Hive::Users, {}};
  }
  Detail::HandleEntry* entry = Detail::FindHandle(machine, reinterpret_cast<HANDLE>(key));
  // Handles of other kinds, such as tokens, are not key handles and fail here.
  if (entry == nullptr || !std::holds_alternative<KeyObject>(entry->object)) {
    return std::nullopt;
  }
  return std::get<KeyObject>(entry->object);
}

// Follows `path` below a hive's root; fills `stored` with the names as the
// registry keeps them.
const RegistryKey* FindKey(MachineState& machine, Hive hive, const std::vector<std::u16string>& path,
                           std::vector<std::u16string>* stored = nullptr) {
  // Each name is matched without case against the current key's subkeys, and the first match wins.
  // `stored` receives the registry's own spelling, so a key opened as "software" is held as
  // "SOFTWARE". One missing name makes the whole walk fail.
  const RegistryKey* key = &HiveRoot(machine, hive);
  for (const auto& name : path) {
    auto found = std::find_if(key->subkeys.begin(), key->subkeys.end(),
                              [&](const RegistryKey& subkey) { return EqualsNoCase(subkey.name, name); });
    if (found == key->subkeys.end()) {
      return nullptr;
    }
    key = &*found;
    if (stored != nullptr) {
      stored->push_back(key->name);
    }
  }
  return key;
}

// Inserts the 32-bit view's node below HKLM\SOFTWARE when this open sees the
// 32-bit view (see registry.h).
void ApplyView(const MachineState& machine, Hive hive, std::vector<std::u16string>& path, REGSAM desired) {
  // Only HKLM on a 64-bit native machine has separate views; elsewhere the view flags change
  // nothing.
  if (hive != Hive::LocalMachine || !Detail::Is64BitMachine(machine.model.nativeMachine)) {
    return;
  }
  // The process decides the default; an explicit flag overrides it, and KEY_WOW64_64KEY is tested
  // first, so it wins when both are set.
  bool thirtyTwoBit = Detail::CurrentProcessIsWow64(machine);
  if ((desired & KEY_WOW64_64KEY) != 0) {
    thirtyTwoBit = false;
  } else if ((desired & KEY_WOW64_32KEY) != 0) {
    thirtyTwoBit = true;
  }
  if (!thirtyTwoBit || path.empty() || !EqualsNoCase(path[0], kSoftware)) {
    return;
  }
  // The check runs on the full path, the parent's names included. A child opened under a handle
  // that already holds the view node is therefore not redirected a second time.
  if (path.size() >= 2 && (EqualsNoCase(path[1], kX86ViewNode) || EqualsNoCase(path[1], kArm32ViewNode))) {
    return;
  }
  const bool arm32 = Detail::CurrentGuestMachine(machine) == IMAGE_FILE_MACHINE_ARMNT;
  // For example, a 32-bit x86 process opening SOFTWARE\Foo resolves SOFTWARE\WOW6432Node\Foo; an
  // ARM32 process gets WowAA32Node instead.
  path.insert(path.begin() + 1, std::u16string(arm32 ? kArm32ViewNode : kX86ViewNode));
}

HKEY AddKeyHandle(MachineState& machine, Hive hive, std::vector<std::u16string> stored) {
  // Key handles are entered with an access mask of 0, since registry access rights are not
  // checked.
  const HANDLE handle = Detail::AddHandle(machine, Detail::HandleEntry{0, KeyObject{hive, std::move(stored)}});
  return reinterpret_cast<HKEY>(handle);
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *result = nullptr;
  Detail::MachineLock machine;
  std::optional<KeyObject> parent = KeyOf(*machine, key);
  if (!parent) {
    return ERROR_INVALID_HANDLE;
  }
  std::vector<std::u16string> path = parent->path;
  for (auto& name : SplitKeyPath(subKey)) {
    path.push_back(std::move(name));
  }
  ApplyView(*machine, parent->hive, path, desired);
  std::vector<std::u16string> stored;
  if (FindKey(*machine, parent->hive, path, &stored) == nullptr) {
    return ERROR_FILE_NOT_FOUND;
  }
  *result = AddKeyHandle(*machine, parent->hive, std::move(stored));
  return ERROR_SUCCESS;
}

LSTATUS RegOpenCurrentUser(REGSAM /*desired*/, PHKEY result) {
  if (result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *result = nullptr;
  Detail::MachineLock machine;
  // Tries the effective user's SID first, then .DEFAULT. An empty SID is skipped rather than
  // looked up.
  for (const std::u16string& name : {Detail::EffectiveUserSid(*machine), std::u16string(kDefaultUser)}) {
    std::vector<std::u16string> stored;
    if (!name.empty() && FindKey(*machine, Hive::Users, {name}, &stored) != nullptr) {
      *result = AddKeyHandle(*machine, Hive::Users, std::move(stored));
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegCloseKey(HKEY key) {
  // Closing a predefined root is a no-op that succeeds.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
    return ERROR_SUCCESS;
  }
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, reinterpret_cast<HANDLE>(key));
  if (entry == nullptr || !std::holds_alternative<KeyObject>(entry->object)) {
    return ERROR_INVALID_HANDLE;
  }
  Detail::RemoveHandle(*machine, reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* dataSize) {
  // A buffer is useless without its size; a null buffer with a size pointer is a size query.
  if (data != nullptr && dataSize == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  Detail::MachineLock machine;
  std::optional<KeyObject> open = KeyOf(*machine, key);
  if (!open) {
    return ERROR_INVALID_HANDLE;
  }
  const RegistryKey* found = FindKey(*machine, open->hive, open->path);
  if (found == nullptr) {
    return ERROR_FILE_NOT_FOUND;
  }
  // A null name becomes the empty name, which is how the default value is stored.
  const std::u16string_view name = valueName == nullptr ? std::u16string_view() : std::u16string_view(valueName);
  auto value = std::find_if(found->values.begin(), found->values.end(),
                            [&](const RegistryValue& candidate) { return EqualsNoCase(candidate.name, name); });
  if (value == found->values.end()) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (type != nullptr) {
    *type = value->type;
  }
  const auto size = static_cast<DWORD>(value->data.size());
  if (data != nullptr) {
    // Too small: the size needed is reported and nothing is copied. For example, a 10-byte value
    // with *dataSize 4 answers ERROR_MORE_DATA and sets *dataSize to 10.
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size != 0) {
      std::memcpy(data, value->data.data(), size);
    }
  }
  // Reached with a null buffer too, so a size query gets the byte count here.
  if (dataSize != nullptr) {
    *dataSize = size;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classLength, DWORD* /*reserved*/, DWORD* subKeyCount,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* valueCount, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime) {
  Detail::MachineLock machine;
  std::optional<KeyObject> open = KeyOf(*machine, key);
  if (!open) {
    return ERROR_INVALID_HANDLE;
  }
  const RegistryKey* found = FindKey(*machine, open->hive, open->path);
  if (found == nullptr) {
    return ERROR_FILE_NOT_FOUND;
  }
  // The class is always empty, but writing its NUL still needs one unit of room; the reported
  // length is 0 units, without the NUL.
  if (className != nullptr && classLength != nullptr) {
    if (*classLength < 1) {
      return ERROR_MORE_DATA;
    }
    className[0] = u'\0';
  }
  if (classLength != nullptr) {
    *classLength = 0;
  }
  if (subKeyCount != nullptr) {
    *subKeyCount = static_cast<DWORD>(found->subkeys.size());
  }
  if (maxSubKeyLength != nullptr) {
    // Lengths are in UTF-16 units without the NUL.
    size_t longest = 0;
    for (const auto& subkey : found->subkeys) {
      longest = std::max(longest, subkey.name.size());
    }
    *maxSubKeyLength = static_cast<DWORD>(longest);
  }
  if (maxClassLength != nullptr) {
    *maxClassLength = 0;
  }
  if (valueCount != nullptr) {
    *valueCount = static_cast<DWORD>(found->values.size());
  }
  // Computed once for both the value-name and the value-data outputs.
  size_t longestName = 0;
  size_t largestData = 0;
  for (const auto& value : found->values) {
    longestName = std::max(longestName, value.name.size());
    largestData = std::max(largestData, value.data.size());
  }
  if (maxValueNameLength != nullptr) {
    *maxValueNameLength = static_cast<DWORD>(longestName);
  }
  if (maxValueLength != nullptr) {
    *maxValueLength = static_cast<DWORD>(largestData);
  }
  if (securityDescriptorSize != nullptr) {
    *securityDescriptorSize = 0;
  }
  if (lastWriteTime != nullptr) {
    *lastWriteTime = FILETIME{0, 0};
  }
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameLength) {
  Detail::MachineLock machine;
  std::optional<KeyObject> open = KeyOf(*machine, key);
  if (!open) {
    return ERROR_INVALID_HANDLE;
  }
  const RegistryKey* found = FindKey(*machine, open->hive, open->path);
  if (found == nullptr) {
    return ERROR_FILE_NOT_FOUND;
  }
  // Indexes the subkeys in the order the tree stores them; the first index past the last ends the
  // enumeration.
  if (index >= found->subkeys.size()) {
    return ERROR_NO_MORE_ITEMS;
  }
  if (!Detail::CopyText(found->subkeys[index].name, name, nameLength)) {
    return ERROR_MORE_DATA;
  }
  return ERROR_SUCCESS;
}

}  // namespace Vexo::Os
