/*
 * Gathers the names and addresses under which this machine reaches itself, and its local shares.
 * LoadLocalHostNames appends, in order, the computer name, the fixed loopback names, the
 * resolver's addresses for the computer name, and the loopback names parsed from the hosts file.
 * The hosts file's path comes from the registry or a default folder and is expanded.
 * ParseHostsFileLoopbackNames is a three-state scanner over raw bytes, and LoadLocalShares pages
 * through NetShareEnum until no more data is reported.
 */
#include "controller/util/paths/local_host_names.h"

#include <cstdio>

#include "controller/util/system/machine_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "platform/os/files.h"
#include "platform/os/network.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

constexpr const char16_t* kTcpipParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char16_t* kDataBasePathValue = u"DataBasePath";
constexpr std::u16string_view kDefaultHostsFolder = u"%SystemRoot%\\System32\\drivers\\etc";
// A folder this long or longer gives no hosts file.
constexpr size_t kMostHostsFolderUnits = 254;
constexpr Os::DWORD kExpandedHostsPathUnits = 520;
constexpr uint64_t kMostHostsFileBytes = 0xFFFFFFFFull;
constexpr Os::WORD kSocketsVersion11 = 0x0101;

// The folder of the hosts file: the registry's data-base path, or the
// default folder.
std::u16string HostsFolder() {
  Os::HKEY key = nullptr;
  std::u16string folder;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kTcpipParametersKey, 0, Os::KEY_QUERY_VALUE, &key) ==
      static_cast<Os::LSTATUS>(Os::ERROR_SUCCESS)) {
    char16_t buffer[Os::MAX_PATH + 1] = {};
    // The size leaves out the last unit, so the zeroed buffer always keeps a NUL after the value
    // even when the registry stores none.
    Os::DWORD size = sizeof(buffer) - sizeof(char16_t);
    Os::DWORD type = 0;
    if (Os::RegQueryValueExW(key, kDataBasePathValue, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer), &size) ==
            static_cast<Os::LSTATUS>(Os::ERROR_SUCCESS) &&
        (type == Os::REG_SZ || type == Os::REG_EXPAND_SZ)) {
      folder.assign(buffer, std::char_traits<char16_t>::length(buffer));
    }
    Os::RegCloseKey(key);
  }
  // A missing key, a value that is not text, or an empty value all fall back to the default
  // folder.
  return folder.empty() ? std::u16string(kDefaultHostsFolder) : folder;
}

// The hosts file's full path, expanded; empty when it is too long.
std::u16string HostsFilePath() {
  const std::u16string folder = HostsFolder();
  if (folder.size() >= kMostHostsFolderUnits) {
    return {};
  }
  const std::u16string unexpanded = folder + u"\\hosts";
  char16_t buffer[kExpandedHostsPathUnits] = {};
  // The count returned includes the NUL and is 0 on failure; a count of 520 or more is refused as
  // well.
  const Os::DWORD needed = Os::ExpandEnvironmentStringsW(unexpanded.c_str(), buffer, kExpandedHostsPathUnits);
  if (needed == 0 || needed >= kExpandedHostsPathUnits) {
    return {};
  }
  std::u16string path(buffer);
  const std::u16string upper = ProcessLocale::ToUpper(unexpanded);
  // The check looks at the unexpanded text upper-cased, so "%ProgramFiles%" also counts.
  if (upper.find(u"%PROGRAMFILES%") != std::u16string::npos ||
      upper.find(u"%COMMONPROGRAMFILES%") != std::u16string::npos) {
    RemoveArchSuffix(path);
  }
  return path;
}

// The whole hosts file; nothing when it is missing, empty or too large.
std::string ReadHostsFile(const std::u16string& path) {
  std::FILE* file = Os::_wfopen(path.c_str(), u"rb");
  if (file == nullptr) {
    return {};
  }
  std::string bytes;
  char chunk[4096];
  size_t read = 0;
  while ((read = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    bytes.append(chunk, read);
    // Once the total passes kMostHostsFileBytes, the bytes gathered are dropped, so an oversized
    // file reads as empty.
    if (bytes.size() > kMostHostsFileBytes) {
      bytes.clear();
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

void AddResolverNames(std::vector<std::u16string>& names) {
  Os::WSADATA data{};
  // Sockets are started before GetAddrInfoW; a failed start adds nothing, and each successful
  // start is paired with the WSACleanup below.
  if (Os::WSAStartup(kSocketsVersion11, &data) != 0) {
    return;
  }
  const std::u16string& computer = GetComputerNameText();
  Os::ADDRINFOW* addresses = nullptr;
  if (!computer.empty() && Os::GetAddrInfoW(computer.c_str(), nullptr, nullptr, &addresses) == 0) {
    for (Os::ADDRINFOW* entry = addresses; entry != nullptr; entry = entry->ai_next) {
      char16_t text[64] = {};
      Os::DWORD length = 64;
      // Each address is written as text into 64 units; an address whose text does not fit fails
      // this call and is skipped.
      if (Os::WSAAddressToStringW(entry->ai_addr, static_cast<Os::DWORD>(entry->ai_addrlen), nullptr, text, &length) ==
          0) {
        names.emplace_back(text);
      }
    }
    Os::FreeAddrInfoW(addresses);
  }
  Os::WSACleanup();
}

}  // namespace

std::vector<std::u16string> ParseHostsFileLoopbackNames(std::string_view bytes) {
  enum class State { Skip, Address, Name };
  std::vector<std::u16string> names;
  // The scan starts in Address, so blanks before the first line's address are passed over.
  State state = State::Address;
  std::string address;
  std::string name;
  size_t at = 0;
  while (at < bytes.size()) {
    const char byte = bytes[at];
    const bool lineEnd = byte == '\n' || byte == '\r';
    const bool blank = byte == ' ' || byte == '\t';
    switch (state) {
      // Skip consumes bytes up to and including a line end, then clears both texts, so a '#' drops
      // the rest of its line.
      case State::Skip:
        if (lineEnd) {
          address.clear();
          name.clear();
          state = State::Address;
        }
        ++at;
        break;
      case State::Address:
        if (byte == '#' || lineEnd) {
          state = State::Skip;  // the same byte is examined again
        } else if (blank) {
          // Blanks before the address are passed over; the first blank after it begins the name.
          if (!address.empty()) state = State::Name;
          ++at;
        } else {
          address += byte;
          ++at;
        }
        break;
      case State::Name:
        if (byte != '#' && !blank && !lineEnd) {
          name += byte;
          ++at;
        } else if (!name.empty()) {
          if (address == "127.0.0.1" || address == "::1") {
            names.push_back(Utf8ToUtf16(name));
          }
          address.clear();
          name.clear();
          state = State::Skip;  // the same byte is examined again
        } else if (blank) {
          ++at;
        } else {
          // A '#' or line end before any name drops the line together with its address.
          state = State::Skip;
        }
        break;
    }
  }
  return names;
}

std::vector<std::u16string> LoadLocalHostNames() {
  std::vector<std::u16string> names;
  const std::u16string& computer = GetComputerNameText();
  if (!computer.empty()) {
    names.push_back(computer);
  }
  // These three are always added, so the list is never empty.
  names.insert(names.end(), {u"127.0.0.1", u"::1", u"localhost"});
  AddResolverNames(names);
  const std::u16string path = HostsFilePath();
  // An overlong or unexpandable hosts path skips only the file; the other names are kept.
  if (!path.empty()) {
    for (std::u16string& name : ParseHostsFileLoopbackNames(ReadHostsFile(path))) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<LocalShare> LoadLocalShares() {
  std::vector<LocalShare> shares;
  Os::DWORD resume = 0;
  while (true) {
    Os::BYTE* buffer = nullptr;
    Os::DWORD read = 0;
    Os::DWORD total = 0;
    // Level 502 entries carry each share's name and local path. MAX_PREFERRED_LENGTH lets the call
    // size its own buffer, and resume carries the position from one call to the next.
    const Os::NET_API_STATUS status =
        Os::NetShareEnum(nullptr, 502, &buffer, Os::MAX_PREFERRED_LENGTH, &read, &total, &resume);
    // Any other status ends the loop and keeps the shares already gathered; a buffer handed back
    // is still freed.
    if (status != Os::NERR_Success && status != Os::ERROR_MORE_DATA) {
      if (buffer != nullptr) Os::NetApiBufferFree(buffer);
      break;
    }
    const auto* infos = reinterpret_cast<const Os::SHARE_INFO_502*>(buffer);
    for (Os::DWORD index = 0; buffer != nullptr && index < read; ++index) {
      if (infos[index].shi502_netname != nullptr && infos[index].shi502_path != nullptr &&
          infos[index].shi502_netname[0] != u'\0' && infos[index].shi502_path[0] != u'\0') {
        shares.push_back(LocalShare{infos[index].shi502_netname, infos[index].shi502_path});
      }
    }
    if (buffer != nullptr) Os::NetApiBufferFree(buffer);
    // ERROR_MORE_DATA means entries remain, so the call is repeated with the updated resume value.
    if (status != Os::ERROR_MORE_DATA) {
      break;
    }
  }
  return shares;
}

}  // namespace Vexo::Controller
