/*
 * Collects facts about the installed system from the registry, environment variables and small
 * text files. Each reader falls back to a fixed text such as "Unknown" or "NA", or returns an
 * empty or missing value. Two bounded scanners pull the customer id and the build-config version
 * out of raw file text. ReadSetupPath makes the kit's activation context once from the setup
 * folder in the registry and caches it in a process-wide pointer until ForgetKitActivationContext
 * clears it.
 */
#include "tracking/fact_sources.h"

#include <cstdio>
#include <memory>

#include "platform/os/activation_context.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/processes.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"
#include "platform/os/system_info.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {
namespace {

constexpr Os::DWORD kSetupPathBytes = 520;
constexpr Os::DWORD kInstallPathBytes = 260;
constexpr Os::DWORD kExpandBuffer = 260;
constexpr size_t kModuleNameBuffer = 4096;
constexpr uintptr_t kKitManifestResource = 101;
constexpr Os::DWORD kActivationFlags = 0x8C;
constexpr size_t kSiteIdMinimum = 16;  // with its NUL

std::unique_ptr<KitActivationContext>& Record() {
  static std::unique_ptr<KitActivationContext> record;
  return record;
}

// Reads a REG_SZ value of HKLM's 32-bit view into at most `bytes` bytes.
std::optional<std::u16string> ReadSetupValue(const char16_t* keyPath, const char16_t* name, Os::DWORD bytes) {
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, keyPath, 0, Os::KEY_READ | Os::KEY_WOW64_32KEY, &key) != 0) {
    return std::nullopt;
  }
  // The buffer holds one unit more than the registry may fill, so the value always ends in a NUL
  // even when it was stored without one: 520 bytes give 261 units, of which at most 260 are
  // written.
  std::u16string buffer(bytes / sizeof(char16_t) + 1, u'\0');
  Os::DWORD size = bytes;
  Os::DWORD type = 0;
  const Os::LSTATUS status =
      Os::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer.data()), &size);
  Os::RegCloseKey(key);
  if (status != 0 || (type != Os::REG_SZ && type != Os::REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // The string is cut at its first NUL, which removes the unused tail and any stored terminator.
  buffer.resize(std::u16string_view(buffer.c_str()).size());
  return buffer;
}

// "%NAME%" expanded into a buffer of 260 characters; none when it does not
// fit or the variable is not set.
std::optional<std::u16string> ExpandFolder(const char16_t* variable) {
  char16_t buffer[kExpandBuffer] = {};
  const Os::DWORD needed = Os::ExpandEnvironmentStringsW(variable, buffer, kExpandBuffer);
  // A needed count above the buffer means the text did not fit, and text equal to the input means
  // the variable is unset and was left unexpanded.
  if (needed == 0 || needed > kExpandBuffer || std::u16string_view(buffer) == variable) {
    return std::nullopt;
  }
  return std::u16string(buffer);
}

std::u16string WithBackslash(std::u16string path) {
  if (path.empty() || path.back() != u'\\') {
    path += u'\\';
  }
  return path;
}

// White space as the customer files use it: space, tab, line feed, vertical
// tab, form feed, carriage return.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Both searches look at each byte a bounded number of times, so a large or
// unclosed file costs linear time and no stack.
std::optional<std::string_view> FindCustomerId(std::string_view content) {
  static constexpr std::string_view kOpen = "<CustomerGUID>{";
  static constexpr std::string_view kClose = "}</CustomerGUID>";
  size_t from = 0;
  while (true) {
    const size_t open = content.find(kOpen, from);
    if (open == std::string_view::npos) {
      return std::nullopt;
    }
    const size_t valueStart = open + kOpen.size();
    const size_t brace = content.find('}', valueStart);
    if (brace == std::string_view::npos) {
      return std::nullopt;  // no later opening has a closing brace either
    }
    // An empty value, or a brace not followed by the closing tag, sends the search on:
    // "<CustomerGUID>{}</CustomerGUID><CustomerGUID>{ab}</CustomerGUID>" rejects the first pair
    // and returns "ab".
    if (brace > valueStart && content.substr(brace).starts_with(kClose)) {
      return content.substr(valueStart, brace - valueStart);
    }
    // Every opening before this brace ends its value at the same brace.
    from = brace + 1;
  }
}

std::optional<std::string_view> FindBuildConfigVersion(std::string_view content) {
  static constexpr std::string_view kName = "\"VERSION\"";
  size_t from = 0;
  while (true) {
    const size_t name = content.find(kName, from);
    if (name == std::string_view::npos) {
      return std::nullopt;
    }
    // White space is allowed on both sides of the colon, so "\"VERSION\" : \"1.2\"" yields "1.2".
    size_t at = name + kName.size();
    while (at < content.size() && IsSpace(content[at])) {
      ++at;
    }
    if (at < content.size() && content[at] == ':') {
      ++at;
      while (at < content.size() && IsSpace(content[at])) {
        ++at;
      }
      if (at < content.size() && content[at] == '"') {
        const size_t valueStart = at + 1;
        const size_t quote = content.find('"', valueStart);
        if (quote == std::string_view::npos) {
          return std::nullopt;  // no quote follows, so no later entry closes
        }
        if (quote > valueStart) {
          return content.substr(valueStart, quote - valueStart);
        }
      }
    }
    // An entry with no colon, no opening quote or an empty value resumes the search one byte after
    // this name.
    from = name + 1;
  }
}

std::u16string WidenBytes(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each byte maps to the code unit of the same value, so byte 0xE9 becomes U+00E9.
    out += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  return out;
}

std::optional<std::string> ReadWholeFile(const std::u16string& path) {
  std::FILE* file = Os::_wfopen(path.c_str(), u"rb");
  if (file == nullptr) {
    return std::nullopt;
  }
  std::string content;
  char block[4096];
  size_t got = 0;
  // Blocks are appended until a read returns nothing, so the whole file ends up in memory.
  while ((got = std::fread(block, 1, sizeof(block), file)) != 0) {
    content.append(block, got);
  }
  std::fclose(file);
  return content;
}

void CreateKitActivationContext(KitActivationContext& record, void* module, const char16_t* directory) {
  if (directory != nullptr) {
    record.assemblyDirectory = directory;
  } else {
    char16_t name[kModuleNameBuffer] = {};
    const Os::DWORD length =
        Os::GetModuleFileNameExW(Os::GetCurrentProcess(), nullptr, name, static_cast<Os::DWORD>(kModuleNameBuffer));
    // A length equal to the buffer means the name may be cut short, so assemblyDirectory is then
    // left as it was.
    if (length != 0 && length < kModuleNameBuffer) {
      const std::u16string_view path(name, length);
      // The directory is everything before the last backslash; a name without one gives an empty
      // directory.
      record.assemblyDirectory =
          std::u16string(path.substr(0, path.rfind(u'\\') == std::u16string_view::npos ? 0 : path.rfind(u'\\')));
    }
  }
  Os::ACTCTXW description{};
  description.cbSize = Os::kActCtxSize32;
  description.dwFlags = kActivationFlags;
  description.lpResourceName = reinterpret_cast<const char16_t*>(kKitManifestResource);
  description.hModule = module;
  description.lpAssemblyDirectory = record.assemblyDirectory.c_str();
  // A failed creation keeps INVALID_HANDLE_VALUE in the record along with the error code, and the
  // caller still stores that record.
  record.handle = Os::CreateActCtxW(&description);
  if (record.handle == Os::INVALID_HANDLE_VALUE) {
    record.lastError = Os::GetLastError();
    TraceWarning("the kit's activation context could not be made ({})", record.lastError);
  }
}

KitActivationContext* ReadSetupPath(void* module) {
  std::unique_ptr<KitActivationContext>& record = Record();
  // Once a record exists it is returned as is, even one whose creation failed, so nothing is
  // retried until ForgetKitActivationContext resets it.
  if (record) {
    return record.get();
  }
  const std::optional<std::u16string> setup =
      ReadSetupValue(u"SOFTWARE\\Tarsk Software\\Setup", u"Path", kSetupPathBytes);
  if (!setup) {
    TraceError("the setup folder cannot be read");
    return nullptr;
  }
  auto made = std::make_unique<KitActivationContext>();
  CreateKitActivationContext(*made, module, setup->c_str());
  record = std::move(made);
  return record.get();
}

void ForgetKitActivationContext() { Record().reset(); }

std::u16string ReadClientInstallPath() {
  std::optional<std::u16string> path =
      ReadSetupValue(u"SOFTWARE\\Tarsk Direzoze\\Kestrum\\ClientSystem", u"InstallPath", kInstallPathBytes);
  if (!path) {
    return {};
  }
  // The path is given a trailing backslash only when it is non-empty and lacks one.
  if (!path->empty() && path->back() != u'\\') {
    *path += u'\\';
  }
  return *path;
}

std::u16string ReadCustomerId() {
  const std::optional<std::string> content = ReadWholeFile(ReadClientInstallPath() + u"\\Dromvel\\DROMVEL.DAT");
  if (!content) {
    return u"Unknown";
  }
  const std::optional<std::string_view> id = FindCustomerId(*content);
  return id ? WidenBytes(*id) : std::u16string(u"Unknown");
}

std::u16string ReadBuildConfigVersion() {
  const std::optional<std::u16string> folder = ExpandFolder(u"%ProgramW6432%");
  if (!folder) {
    return u"NA";
  }
  const std::optional<std::string> content =
      ReadWholeFile(WithBackslash(*folder) + u"Quorvantis\\Doorline\\Resources\\BuildConfig.dat");
  if (!content) {
    return u"NA";
  }
  const std::optional<std::string_view> version = FindBuildConfigVersion(*content);
  return version ? WidenBytes(*version) : std::u16string(u"NA");
}

std::u16string ReadProductVersionFile() {
  const std::optional<std::u16string> folder = ExpandFolder(u"%SystemRoot%");
  if (!folder) {
    return u"NA";
  }
  const std::optional<std::string> content = ReadWholeFile(WithBackslash(*folder) + u"System32\\product_version.txt");
  if (!content) {
    return u"NA";
  }
  std::string line = content->substr(0, content->find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line.empty() ? std::u16string(u"NA") : WidenBytes(line);
}

std::u16string GetDoorlineVersion() {
  std::u16string version = ReadBuildConfigVersion();
  // The product-version file is read only when the build config gave no version.
  if (version == u"NA") {
    version = ReadProductVersionFile();
  }
  if (version != u"NA") {
    // Dots are removed from any real version, so "1.2.3" becomes "123", and "NA" passes through
    // unchanged.
    std::erase(version, u'.');
  }
  return version;
}

bool GetOsBuildNumber(std::u16string& text) {
  Os::OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(Os::OSVERSIONINFOW);
  if (!Os::GetVersionExW(&version)) {
    return false;
  }
  // The build number is written as plain decimal digits with no separators.
  const std::string digits = std::to_string(version.dwBuildNumber);
  text.assign(digits.begin(), digits.end());
  return true;
}

std::optional<std::u16string> ReadSiteId() {
  char16_t buffer[kExpandBuffer] = {};
  const Os::DWORD needed = Os::ExpandEnvironmentStringsW(u"%Skirra_SiteId%", buffer, kExpandBuffer);
  // The result counts its NUL; one that does not fit is not taken.
  if (needed <= kSiteIdMinimum || needed > kExpandBuffer) {
    return std::nullopt;
  }
  return std::u16string(buffer);
}

}  // namespace Vexo::Tracking
