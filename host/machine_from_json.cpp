/*
 * Builds the simulated machine's builder from a scenario's machine object. Each member is handed
 * to a reader that checks its shape and calls the matching builder method. Named strings such as
 * drive types, registry types, product types and hive prefixes are turned into platform constants
 * through small name tables. Every read carries a place path, so the first bad member raises a
 * ScenarioError naming exactly where it is. Members are applied in a fixed order: computer name,
 * OS, drives, files, registry, users, processes, remote sessions and host names.
 */
#include "host/machine_from_json.h"

#include <limits>
#include <string_view>
#include <vector>

#include "host/machine_extras_json.h"
#include "host/scenario_json.h"
#include "platform/os/drives.h"
#include "platform/os/registry.h"
#include "platform/os/system_info.h"
#include "platform/text/text.h"

namespace Vexo::Host {

namespace {

using namespace ScenarioJson;
using nlohmann::json;
using Os::BYTE;
using Os::DWORD;
using Os::UINT;

// One row of a name table: the scenario spelling and the constant it maps to.
template <class T>
struct NamedConstant {
  std::string_view name;
  T value;
};

constexpr NamedConstant<BYTE> kProductTypes[] = {
    {"workstation", Os::VER_NT_WORKSTATION},
    {"domain_controller", Os::VER_NT_DOMAIN_CONTROLLER},
    {"server", Os::VER_NT_SERVER},
};

constexpr NamedConstant<UINT> kDriveTypes[] = {
    {"fixed", Os::DRIVE_FIXED},
    {"removable", Os::DRIVE_REMOVABLE},
    {"cdrom", Os::DRIVE_CDROM},
    {"ramdisk", Os::DRIVE_RAMDISK},
};

constexpr NamedConstant<DWORD> kRegistryTypes[] = {
    // clang-format off
    {"sz", Os::REG_SZ},
    {"expand_sz", Os::REG_EXPAND_SZ},
    {"multi_sz", Os::REG_MULTI_SZ},
    {"dword", Os::REG_DWORD},
    {"qword", Os::REG_QWORD},
    {"binary", Os::REG_BINARY},
    // clang-format on
};

// Prefixes are matched case-sensitively and include the trailing backslash. For example, "hklm\\X"
// matches no row.
constexpr NamedConstant<Os::Hive> kHives[] = {
    {"HKLM\\", Os::HKLM},
    {"HKEY_LOCAL_MACHINE\\", Os::HKLM},
    {"HKU\\", Os::HKU},
    {"HKEY_USERS\\", Os::HKU},
};

// A linear scan for an exact, case-sensitive match. On a miss, the error lists every known name,
// as in "\"tape\" is none of fixed, removable, cdrom, ramdisk".
template <class T, size_t N>
T Lookup(const NamedConstant<T> (&table)[N], const json& value, const std::string& place) {
  const std::string name = ReadNarrowText(value, place);
  std::string known;
  for (const NamedConstant<T>& row : table) {
    if (row.name == name) return row.value;
    known += known.empty() ? "" : ", ";
    known += row.name;
  }
  // No value is returned after Fail, so the read ends here with the error.
  Fail(place, "\"" + name + "\" is none of " + known);
}

// The cap for DWORD-sized numbers, so larger values are rejected instead of being cut short by the
// casts.
constexpr uint64_t kMaxDword = std::numeric_limits<DWORD>::max();

void ReadOs(Os::SimMachineBuilder& builder, const json& os, const std::string& place) {
  // major, minor and build are required. product is optional.
  RequireObject(os, place, {"major", "minor", "build", "product"});
  const DWORD major = static_cast<DWORD>(ReadUnsigned(Require(os, "major", place), Member(place, "major"), kMaxDword));
  const DWORD minor = static_cast<DWORD>(ReadUnsigned(Require(os, "minor", place), Member(place, "minor"), kMaxDword));
  const DWORD build = static_cast<DWORD>(ReadUnsigned(Require(os, "build", place), Member(place, "build"), kMaxDword));
  // Without "product" the machine is a workstation.
  BYTE product = Os::VER_NT_WORKSTATION;
  if (const json* member = Find(os, "product")) product = Lookup(kProductTypes, *member, Member(place, "product"));
  builder.Os(major, minor, build, product);
}

char16_t ReadDriveLetter(const json& value, const std::string& place) {
  const std::u16string letter = ReadText(value, place);
  // Exactly one UTF-16 unit, A–Z or a–z. The letter is passed on in the case it was given.
  if (letter.size() != 1 || !((letter[0] >= u'A' && letter[0] <= u'Z') || (letter[0] >= u'a' && letter[0] <= u'z'))) {
    Fail(place, "must be one letter A to Z");
  }
  return letter[0];
}

void ReadDrive(Os::SimMachineBuilder& builder, const json& drive, const std::string& place) {
  RequireObject(drive, place, {"letter", "type", "network"});
  const char16_t letter = ReadDriveLetter(Require(drive, "letter", place), Member(place, "letter"));
  // A drive with "network" is a mapped share and must not also have "type". Otherwise "type" is
  // required.
  if (const json* network = Find(drive, "network")) {
    if (Find(drive, "type") != nullptr) Fail(place, "a network drive has no \"type\"");
    builder.NetworkDrive(letter, ReadText(*network, Member(place, "network")));
    return;
  }
  builder.Drive(letter, Lookup(kDriveTypes, Require(drive, "type", place), Member(place, "type")));
}

// A file's bytes: "content" as text (UTF-8) or "content_hex" as bytes in
// hexadecimal, at most one of them; none makes an empty file.
void ReadFile(Os::SimMachineBuilder& builder, const json& file, const std::string& place) {
  // path is required. A "directory" of false is treated as if it were absent.
  RequireObject(file, place, {"path", "content", "content_hex", "directory"});
  std::u16string path = ReadText(Require(file, "path", place), Member(place, "path"));
  const json* text = Find(file, "content");
  const json* hex = Find(file, "content_hex");
  const json* directory = Find(file, "directory");
  // A directory takes no content of either kind.
  if (directory != nullptr && ReadBool(*directory, Member(place, "directory"))) {
    if (text != nullptr || hex != nullptr) Fail(place, "a directory has no \"content\" or \"content_hex\"");
    builder.Directory(std::move(path));
    return;
  }
  if (text != nullptr && hex != nullptr) Fail(place, "give at most one of \"content\" or \"content_hex\"");
  std::string content;
  if (text != nullptr) {
    // The text's UTF-8 bytes are stored as they are, with no terminator added.
    content = ReadNarrowText(*text, Member(place, "content"));
  } else if (hex != nullptr) {
    const std::string hexPlace = Member(place, "content_hex");
    // ParseHex turns, for example, "4D5A" into the two bytes 0x4D 0x5A.
    const std::vector<uint8_t> bytes = ParseHex(ReadNarrowText(*hex, hexPlace), hexPlace);
    content.assign(bytes.begin(), bytes.end());
  }
  builder.File(std::move(path), content);
}

void ReadRegistryEntry(Os::SimMachineBuilder& builder, const json& entry, const std::string& place) {
  RequireObject(entry, place, {"key", "name", "type", "value"});
  const std::string key = ReadNarrowText(Require(entry, "key", place), Member(place, "key"));
  Os::Hive hive = Os::HKLM;
  std::string_view path;
  for (const NamedConstant<Os::Hive>& row : kHives) {
    // The key must be longer than the prefix, so a bare "HKLM\\" leaves path empty and is refused
    // just like an unknown hive. For example, "HKLM\\SOFTWARE\\X" gives HKLM with path
    // "SOFTWARE\\X".
    if (key.size() > row.name.size() && key.compare(0, row.name.size(), row.name) == 0) {
      hive = row.value;
      path = std::string_view(key).substr(row.name.size());
      break;
    }
  }
  if (path.empty()) Fail(Member(place, "key"), "must start with HKLM\\ or HKU\\");
  const std::u16string keyPath = Text::Utf8ToUtf16(path);

  const json* value = Find(entry, "value");
  // With no "value", the entry only creates the key, and "name" and "type" must then be absent
  // too.
  if (value == nullptr) {
    if (Find(entry, "name") != nullptr || Find(entry, "type") != nullptr) Fail(place, "missing member \"value\"");
    builder.RegKey(hive, keyPath);
    return;
  }
  std::u16string name;
  // A missing name stays empty.
  if (const json* member = Find(entry, "name")) name = ReadText(*member, Member(place, "name"));
  const std::string valuePlace = Member(place, "value");
  // "type" is required whenever "value" is given.
  switch (Lookup(kRegistryTypes, Require(entry, "type", place), Member(place, "type"))) {
    case Os::REG_SZ:
      builder.RegValue(hive, keyPath, std::move(name), ReadText(*value, valuePlace));
      break;
    case Os::REG_EXPAND_SZ:
      builder.RegExpandSz(hive, keyPath, std::move(name), ReadText(*value, valuePlace));
      break;
    case Os::REG_MULTI_SZ:
      builder.RegMultiSz(hive, keyPath, std::move(name), ReadTextList(*value, valuePlace));
      break;
    case Os::REG_DWORD:
      builder.RegDword(hive, keyPath, std::move(name), static_cast<DWORD>(ReadUnsigned(*value, valuePlace, kMaxDword)));
      break;
    case Os::REG_QWORD:
      builder.RegQword(hive, keyPath, std::move(name), ReadUnsigned(*value, valuePlace, UINT64_MAX));
      break;
    // Lookup only returns table values, so this branch is reached only for "binary", whose value
    // is hex text.
    default:
      builder.RegBinary(hive, keyPath, std::move(name), ParseHex(ReadNarrowText(*value, valuePlace), valuePlace));
      break;
  }
}

void ReadUser(Os::SimMachineBuilder& builder, const json& user, const std::string& place) {
  RequireObject(user, place, {"sid", "name", "domain"});
  builder.User(ReadText(Require(user, "sid", place), Member(place, "sid")),
               ReadText(Require(user, "name", place), Member(place, "name")),
               ReadText(Require(user, "domain", place), Member(place, "domain")));
}

void ReadProcess(Os::SimMachineBuilder& builder, const json& process, const std::string& place) {
  // id and image are required. The other members keep the ProcessEntry defaults when absent.
  RequireObject(process, place,
                {"id", "parent_id", "image", "command_line", "user_sid", "session_id", "start_time", "start_ms"});
  Os::ProcessEntry entry;
  entry.id = static_cast<DWORD>(ReadUnsigned(Require(process, "id", place), Member(place, "id"), kMaxDword));
  if (const json* member = Find(process, "parent_id")) {
    entry.parentId = static_cast<DWORD>(ReadUnsigned(*member, Member(place, "parent_id"), kMaxDword));
  }
  entry.imagePath = ReadText(Require(process, "image", place), Member(place, "image"));
  if (const json* member = Find(process, "command_line")) {
    entry.commandLine = ReadText(*member, Member(place, "command_line"));
  }
  if (const json* member = Find(process, "user_sid")) entry.userSid = ReadText(*member, Member(place, "user_sid"));
  if (const json* member = Find(process, "session_id")) {
    entry.sessionId = static_cast<DWORD>(ReadUnsigned(*member, Member(place, "session_id"), kMaxDword));
  }
  // The creation time: "YYYY-MM-DD HH:MM:SS" (UTC) and milliseconds within
  // that second.
  if (const json* member = Find(process, "start_time")) {
    entry.creationTime = ReadUtcTime(*member, Member(place, "start_time"));
  }
  if (const json* member = Find(process, "start_ms")) {
    // Milliseconds 0 to 999 add 10,000 ticks each, so 250 adds 2,500,000. This adds to whatever
    // creationTime holds, even when start_time was not given.
    entry.creationTime += ReadUnsigned(*member, Member(place, "start_ms"), 999) * 10'000;
  }
  builder.Process(std::move(entry));
}

// A Remote Desktop session: {"id": 2, "user": "mallory", "domain": "CORP",
// "client_name": "LAPTOP-7", "client_address": "10.1.2.3"}.
void ReadRemoteSession(Os::SimMachineBuilder& builder, const json& session, const std::string& place) {
  RequireObject(session, place, {"id", "user", "domain", "client_name", "client_address"});
  // Missing text members become empty strings instead of errors.
  auto text = [&](std::string_view name) {
    const json* member = Find(session, name);
    return member != nullptr ? ReadText(*member, Member(place, name)) : std::u16string();
  };
  // Only the session id is required.
  const auto id = static_cast<DWORD>(ReadUnsigned(Require(session, "id", place), Member(place, "id"), kMaxDword));
  builder.RemoteSession(id, text("user"), text("domain"), text("client_name"), text("client_address"));
}

// A name that reverse lookup gives an address: {"address": "10.1.2.3",
// "name": "laptop-7.corp.example"}.
void ReadHostName(Os::SimMachineBuilder& builder, const json& entry, const std::string& place) {
  RequireObject(entry, place, {"address", "name"});
  // Both address and name are required.
  builder.HostName(ReadText(Require(entry, "address", place), Member(place, "address")),
                   ReadText(Require(entry, "name", place), Member(place, "name")));
}

// Reads each element of an optional array member with `read`.
template <class Read>
void ReadEach(Os::SimMachineBuilder& builder, const json& machine, std::string_view name, const std::string& place,
              Read read) {
  // An absent list is skipped. A present one must be an array, and each element gets a place such
  // as the list's place plus its index.
  const json* list = Find(machine, name);
  if (list == nullptr) return;
  const std::string listPlace = Member(place, name);
  RequireArray(*list, listPlace);
  for (size_t index = 0; index < list->size(); ++index) read(builder, (*list)[index], Element(listPlace, index));
}

}  // namespace

Os::SimMachineBuilder MachineFromJson(const json& machine, const std::string& place) {
  // Unlike ReadMachineExtras, this requires an object.
  RequireObject(machine, place,
                {"computer_name", "os", "drives", "files", "registry", "users", "processes", "remote_sessions",
                 "host_names"});
  Os::SimMachineBuilder builder;
  // Without computer_name, the builder keeps its own name.
  if (const json* name = Find(machine, "computer_name")) {
    builder.Computer(ReadText(*name, Member(place, "computer_name")));
  }
  if (const json* os = Find(machine, "os")) ReadOs(builder, *os, Member(place, "os"));
  ReadEach(builder, machine, "drives", place, ReadDrive);
  ReadEach(builder, machine, "files", place, ReadFile);
  ReadEach(builder, machine, "registry", place, ReadRegistryEntry);
  ReadEach(builder, machine, "users", place, ReadUser);
  ReadEach(builder, machine, "processes", place, ReadProcess);
  ReadEach(builder, machine, "remote_sessions", place, ReadRemoteSession);
  ReadEach(builder, machine, "host_names", place, ReadHostName);
  // The builder is returned unbuilt, so the caller can still add to it.
  return builder;
}

}  // namespace Vexo::Host
