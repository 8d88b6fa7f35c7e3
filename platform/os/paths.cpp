#include "platform/os/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/text/text.h"

namespace Vexo::Os::Detail {
namespace fs = std::filesystem;
namespace {

using Kind = PathLocation::Kind;

// Path rewrites of the 32-bit file-system redirector, relative to the Windows
// directory: {original, for x86 processes, for ARM32 processes}.
struct RedirectedPath {
  std::u16string_view original;
  std::u16string_view forX86;
  std::u16string_view forArm32;
};
constexpr RedirectedPath kRedirectedPaths[] = {
    {u"System32", u"SysWOW64", u"SysArm32"},
    {u"lastgood\\system32", u"lastgood\\SysWOW64", u"lastgood\\SysArm32"},
    {u"regedit.exe", u"SysWOW64\\regedit.exe", u"SysArm32\\regedit.exe"},
};
// Subfolders of System32 that every architecture shares.
constexpr std::u16string_view kSharedSystemFolders[] = {
    u"catroot", u"catroot2", u"driverstore", u"drivers\\etc", u"logfiles", u"spool",
};
// The name through which a 32-bit process reaches the real System32.
constexpr std::u16string_view kSysnative = u"Sysnative";

// Names by which a UNC path reaches this machine.
constexpr std::u16string_view kLocalServerNames[] = {u"localhost", u"127.0.0.1"};

constexpr std::u16string_view kDosDevicePrefixes[] = {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"};
constexpr std::u16string_view kMupPrefix = u"\\Device\\Mup\\";
constexpr std::u16string_view kRedirectorPrefix = u"\\Device\\LanmanRedirector\\";
constexpr std::u16string_view kGlobalRoot = u"GLOBALROOT";
constexpr std::u16string_view kWin32Namespace = u"\\\\?\\";
constexpr std::u16string_view kUncPrefix = u"UNC\\";
constexpr std::u16string_view kDot = u".";
constexpr std::u16string_view kDotDot = u"..";

constexpr int kMostPathHops = 4;  // network drive -> share -> local share ...

// One unit of each text the same without case, as Text::EqualsNoCase
// compares them: ASCII units fold here, others through the text module.
bool SameUnitNoCase(char16_t a, char16_t b) {
  if (a == b) {
    return true;
  }
  if ((a | b) < 0x80) {
    const auto fold = [](char16_t unit) {
      return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
    };
    return fold(a) == fold(b);
  }
  return Vexo::Text::ToLower(a) == Vexo::Text::ToLower(b);
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!SameUnitNoCase(text[i], prefix[i])) {
      return false;
    }
  }
  return true;
}

bool IsLetter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }

char16_t UpperLetter(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
}

// A Win32 path takes '/' as a separator too, as the Windows path
// normalisation turns it into '\'; other path forms do not.
bool IsSeparator(char16_t unit, bool win32) { return unit == u'\\' || (win32 && unit == u'/'); }

// Appends the non-empty names between separators.
void AppendComponents(PathComponents& parts, std::u16string_view text, bool win32) {
  const char16_t* const end = text.data() + text.size();
  const char16_t* start = text.data();
  while (start < end) {
    // Only '\\' separates the names of other path forms: a plain search finds it.
    const char16_t* stop = win32 ? std::find_if(start, end, [](char16_t unit) { return IsSeparator(unit, true); })
                                 : std::find(start, end, u'\\');
    if (stop != start) {
      parts.push_back(std::u16string_view(start, static_cast<size_t>(stop - start)));
    }
    start = stop + 1;
  }
}

// Win32 paths lose "." and ".." as the Windows path normalisation does.
void NormalizeComponents(PathComponents& parts) {
  size_t kept = 0;
  for (const std::u16string_view part : parts) {
    if (part == kDot) {
      continue;
    }
    if (part == kDotDot) {
      if (kept != 0) {
        --kept;
      }
      continue;
    }
    parts[kept++] = part;
  }
  parts.resize(kept);
}

// A name the file system can hold: "." and ".." are not names (an
// extended-length path keeps them, and NTFS refuses them).
bool IsValidName(std::u16string_view name) {
  if (name.empty() || name == kDot || name == kDotDot) {
    return false;
  }
  // The units a name cannot hold: controls and < > : " | ? * /, all below
  // 0x80.
  static constexpr auto kRefused = [] {
    std::array<bool, 0x80> refused{};
    for (unsigned unit = 0; unit < 0x20; ++unit) {
      refused[unit] = true;
    }
    for (char unit : std::string_view("<>:\"|?*/")) {
      refused[static_cast<unsigned char>(unit)] = true;
    }
    return refused;
  }();
  for (char16_t unit : name) {
    if (unit < 0x80 && kRefused[unit]) {
      return false;
    }
  }
  return true;
}

PathLocation Located(Kind kind) {
  PathLocation location;
  location.kind = kind;
  return location;
}

// "X:" followed by nothing or by a separator and the rest; a Win32 path
// (`win32`) is normalised. Anything else is `otherwise`.
PathLocation ParseDrive(std::u16string_view text, bool win32, Kind otherwise) {
  PathLocation location;
  if (text.size() < 2 || !IsLetter(text[0]) || text[1] != u':' || (text.size() > 2 && !IsSeparator(text[2], win32))) {
    location.kind = otherwise;
    return location;
  }
  location.kind = Kind::Drive;
  location.drive = UpperLetter(text[0]);
  AppendComponents(location.components, text.substr(2), win32);
  if (win32) {
    NormalizeComponents(location.components);
  }
  return location;
}

// "server\share\rest"; a Win32 path (`win32`) is normalised below the share.
PathLocation ParseUnc(std::u16string_view text, bool win32) {
  PathLocation location = Located(Kind::Unc);
  AppendComponents(location.components, text, win32);
  if (location.components.size() < 2) {
    return Located(Kind::Invalid);
  }
  location.server = location.components[0];
  location.share = location.components[1];
  location.components.EraseFront(2);
  if (win32) {
    NormalizeComponents(location.components);
  }
  return location;
}

PathLocation ParseNt(const MachineState& machine, std::u16string_view path);

PathLocation ParseWin32(const MachineState& machine, std::u16string_view path, bool relativeAllowed) {
  if (path.starts_with(kWin32Namespace)) {
    const std::u16string_view rest = path.substr(4);
    if (StartsWithNoCase(rest, kUncPrefix)) {
      return ParseUnc(rest.substr(kUncPrefix.size()), false);
    }
    if (StartsWithNoCase(rest, kGlobalRoot) && rest.size() > kGlobalRoot.size() && rest[kGlobalRoot.size()] == u'\\') {
      return ParseNt(machine, rest.substr(kGlobalRoot.size()));
    }
    return ParseDrive(rest, false, Kind::Invalid);
  }
  const auto separatorAt = [&](size_t index) { return index < path.size() && IsSeparator(path[index], true); };
  if (separatorAt(0) && separatorAt(1)) {
    if (path.size() > 3 && (path[2] == u'.' || path[2] == u'?') && separatorAt(3)) {
      return Located(Kind::Invalid);  // the device namespace is not simulated
    }
    return ParseUnc(path.substr(2), true);
  }
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    return ParseDrive(path, true, Kind::Invalid);  // "C:x" is not simulated
  }
  // Rooted ("\x") or relative ("x"): against the current directory.
  const ProcessEntry* self = CurrentProcessEntry(machine);
  if (!relativeAllowed || path.empty() || self == nullptr || self->currentDirectory.empty()) {
    return Located(Kind::Invalid);
  }
  PathLocation location = ParseWin32(machine, self->currentDirectory, false);
  if (location.kind != Kind::Drive && location.kind != Kind::Unc) {
    return Located(Kind::Invalid);
  }
  if (separatorAt(0)) {
    location.components.clear();
  }
  AppendComponents(location.components, path, true);
  NormalizeComponents(location.components);
  return location;
}

PathLocation ParseNt(const MachineState& machine, std::u16string_view path) {
  if (path.empty() || path[0] != u'\\') {
    return Located(Kind::Invalid);
  }
  for (std::u16string_view prefix : kDosDevicePrefixes) {
    if (!StartsWithNoCase(path, prefix)) {
      continue;
    }
    const std::u16string_view rest = path.substr(prefix.size());
    if (StartsWithNoCase(rest, kUncPrefix)) {
      return ParseUnc(rest.substr(kUncPrefix.size()), false);
    }
    if (StartsWithNoCase(rest, kGlobalRoot) && rest.size() > kGlobalRoot.size() && rest[kGlobalRoot.size()] == u'\\') {
      return ParseNt(machine, rest.substr(kGlobalRoot.size()));
    }
    return ParseDrive(rest, false, Kind::Nothing);
  }
  if (StartsWithNoCase(path, kMupPrefix)) {
    return ParseUnc(path.substr(kMupPrefix.size()), false);
  }
  if (StartsWithNoCase(path, kRedirectorPrefix)) {
    // \Device\LanmanRedirector\;Z:<logon id>\server\share\rest
    std::u16string_view rest = path.substr(kRedirectorPrefix.size());
    if (!rest.empty() && rest[0] == u';') {
      const size_t end = rest.find(u'\\');
      rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    }
    return ParseUnc(rest, false);
  }
  for (const auto& device : machine.model.devices) {
    if (EqualsNoCase(path, device)) {
      PathLocation location = Located(Kind::Device);
      location.device = device;
      return location;
    }
  }
  for (const auto& drive : machine.model.drives) {
    const std::u16string& name = drive.deviceName;
    if (!name.empty() && drive.remotePath.empty() && StartsWithNoCase(path, name) &&
        (path.size() == name.size() || path[name.size()] == u'\\')) {
      PathLocation location = Located(Kind::Drive);
      location.drive = UpperLetter(drive.letter);
      AppendComponents(location.components, path.substr(name.size()), false);
      return location;
    }
  }
  return Located(Kind::Nothing);
}

// The number of '\'-separated names in `names` when the components from
// `from` begin with them (without case); nullopt otherwise.
std::optional<size_t> MatchComponents(const PathComponents& components, size_t from, std::u16string_view names) {
  size_t count = 0;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(u'\\', start);
    if (end == std::u16string_view::npos) {
      end = names.size();
    }
    if (from + count >= components.size() ||
        !EqualsNoCase(components[from + count], names.substr(start, end - start))) {
      return std::nullopt;
    }
    ++count;
    start = end + 1;
  }
  return count;
}

// The Windows directory parsed as a Win32 path: once at install, else again
// only when its text changed. A text in the "\\?\" namespace may lead
// through the NT namespace, whose answer depends on the machine's devices and
// drives: it is parsed every time.
const ParsedWindowsDirectory& WindowsDirectoryOf(MachineState& machine) {
  ParsedWindowsDirectory& parsed = machine.parsedWindowsDirectory;
  if (parsed.fixed) {
    return parsed;
  }
  const std::u16string& text = machine.model.windowsDirectory;
  if (parsed.text == text && !text.starts_with(kWin32Namespace)) {
    return parsed;  // an empty text and a fresh record agree: no drive
  }
  const PathLocation windows = ParseWin32(machine, text, false);
  parsed.text = text;
  parsed.drive = windows.kind == Kind::Drive ? windows.drive : 0;
  parsed.components.assign(windows.components.begin(), windows.components.end());
  return parsed;
}

// Rewrites a location below the Windows directory as the 32-bit file-system
// redirector would for the current process.
void ApplyRedirection(MachineState& machine, PathLocation& location) {
  const WORD guest = CurrentGuestMachine(machine);
  if (guest == IMAGE_FILE_MACHINE_UNKNOWN || CurrentThreadState().redirectionDisabled) {
    return;
  }
  const ParsedWindowsDirectory& windows = WindowsDirectoryOf(machine);
  auto& components = location.components;
  const auto sameName = [](std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
  };
  if (windows.drive == 0 || windows.drive != location.drive || components.size() < windows.components.size() ||
      !std::equal(windows.components.begin(), windows.components.end(), components.begin(), sameName)) {
    return;
  }
  const size_t at = windows.components.size();
  if (components.size() == at) {
    return;
  }
  if (EqualsNoCase(components[at], kSysnative)) {
    components[at] = u"System32";
    return;
  }
  for (const auto& row : kRedirectedPaths) {
    const std::optional<size_t> original = MatchComponents(components, at, row.original);
    if (!original) {
      continue;
    }
    if (row.original == u"System32") {
      for (std::u16string_view shared : kSharedSystemFolders) {
        if (MatchComponents(components, at + *original, shared)) {
          return;
        }
      }
    }
    PathComponents redirected;
    AppendComponents(redirected, guest == IMAGE_FILE_MACHINE_ARMNT ? row.forArm32 : row.forX86, false);
    components.Replace(at, *original, redirected.begin(), redirected.end());
    return;
  }
}

// `directory`/`name` as fs::path's operator/ joins them, on the plain text.
std::string JoinHostPath(std::string_view directory, std::string_view name) {
  std::string joined;
  joined.reserve(directory.size() + 1 + name.size());
  joined.append(directory);
  if (!joined.empty() && joined.back() != '/') {
    joined.push_back('/');
  }
  joined.append(name);
  return joined;
}

// Appends '/' (unless `path` is empty or ends with one) and the host name
// of `name`, as JoinHostPath does; answers where the name starts.
size_t AppendHostComponent(std::string& path, std::u16string_view name) {
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
  }
  const size_t start = path.size();
  AppendHostName(path, name);
  return start;
}
size_t AppendHostComponent(HostPath& path, std::u16string_view name) {
  std::string text;
  AppendHostName(text, name);
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
  }
  const size_t start = path.size();
  path.append(text);
  return start;
}

// Appends the host names of `components` as AppendHostComponent would one by
// one: names of ASCII units are narrowed on the stack and appended at once.
void AppendHostComponents(HostPath& path, const PathComponents& components) {
  char room[512];
  size_t used = 0;
  bool separator = !path.empty() && path.back() != '/';
  for (const std::u16string_view component : components) {
    if (used + component.size() + 1 > sizeof(room)) {
      used = SIZE_MAX;
      break;
    }
    if (separator) {
      room[used++] = '/';
    }
    separator = true;  // a name is never empty and holds no '/'
    for (const char16_t unit : component) {
      if (unit >= 0x80) {
        used = SIZE_MAX;
        break;
      }
      room[used++] = static_cast<char>(unit);
    }
    if (used == SIZE_MAX) {
      break;
    }
  }
  if (used != SIZE_MAX) {
    path.append(std::string_view(room, used));
    return;
  }
  for (const std::u16string_view component : components) {
    AppendHostComponent(path, component);
  }
}

// A child found by name (its host path as text) and whether it is (or links
// to) a directory.
struct FoundChild {
  std::string path;
  bool directory = false;
};

std::optional<fs::path> FindChild(const fs::path& directory, std::u16string_view name);

// FindChild and the child's type; the name as given costs one stat call.
std::optional<FoundChild> FindChildAndType(const std::string& directory, std::u16string_view name) {
  std::string exact = JoinHostPath(directory, HostName(name));
  struct stat info {};
  if (::stat(exact.c_str(), &info) == 0) {
    return FoundChild{std::move(exact), S_ISDIR(info.st_mode)};
  }
  std::optional<fs::path> child = FindChild(fs::path(directory), name);
  if (!child) {
    return std::nullopt;
  }
  std::error_code error;
  const bool isDirectory = fs::is_directory(*child, error);
  return FoundChild{child->native(), isDirectory};
}

// The entry of `directory` named `name` without regard to case.
std::optional<fs::path> FindChild(const fs::path& directory, std::u16string_view name) {
  std::error_code error;
  const fs::path exact = directory / HostName(name);
  if (fs::exists(fs::symlink_status(exact, error))) {
    return exact;
  }
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (EqualsNoCase(WindowsName(it->path().filename()), name)) {
      return it->path();
    }
  }
  return std::nullopt;
}

bool IsLocalServer(const MachineState& machine, std::u16string_view server) {
  if (EqualsNoCase(server, machine.model.computerName)) {
    return true;
  }
  return std::any_of(std::begin(kLocalServerNames), std::end(kLocalServerNames),
                     [&](std::u16string_view name) { return EqualsNoCase(server, name); });
}

const ShareEntry* FindShare(const MachineState& machine, std::u16string_view name) {
  for (const auto& share : machine.model.shares) {
    if (EqualsNoCase(share.name, name)) {
      return &share;
    }
  }
  return nullptr;
}

bool HasValidNames(const PathLocation& location) {
  if (location.kind == Kind::Unc && (!IsValidName(location.server) || !IsValidName(location.share))) {
    return false;
  }
  return std::all_of(location.components.begin(), location.components.end(),
                     [](std::u16string_view part) { return IsValidName(part); });
}

// Follows network drives and local shares until the location is a local
// drive or a remote share; false with `status` set when it leads nowhere.
bool FollowLocation(MachineState& machine, PathLocation& location, bool asCaller, const DriveEntry*& drive,
                    PathStatus& status) {
  for (int hop = 0; hop < kMostPathHops; ++hop) {
    if (location.kind == Kind::Drive) {
      drive = FindDrive(machine, location.drive, asCaller);
      if (drive == nullptr) {
        status = PathStatus::PathNotFound;
        return false;
      }
      if (drive->remotePath.empty()) {
        return true;
      }
      PathLocation remote = ParseWin32(machine, drive->remotePath, false);
      if (remote.kind != Kind::Unc) {
        status = PathStatus::PathNotFound;
        return false;
      }
      remote.components.Replace(remote.components.size(), 0, location.components.begin(), location.components.end());
      location = std::move(remote);
      drive = nullptr;
      continue;
    }
    if (location.kind == Kind::Unc && IsLocalServer(machine, location.server)) {
      const ShareEntry* share = FindShare(machine, location.share);
      if (share == nullptr) {
        status = PathStatus::BadNetPath;
        return false;
      }
      PathLocation local = ParseWin32(machine, share->path, false);
      if (local.kind != Kind::Drive) {
        status = PathStatus::BadNetPath;
        return false;
      }
      local.components.Replace(local.components.size(), 0, location.components.begin(), location.components.end());
      location = std::move(local);
      continue;
    }
    return true;
  }
  status = PathStatus::InvalidName;
  return false;
}

// Upper-case binary order, the order in which NTFS keeps names.
bool PrecedesInDirectory(const DirectoryEntry& a, const DirectoryEntry& b) {
  return Vexo::Text::ToUpper(a.name) < Vexo::Text::ToUpper(b.name);
}

}  // namespace

const DriveEntry* FindDrive(MachineState& machine, char16_t letter, bool asCaller) {
  std::optional<std::u16string> user;  // asked for once, for a drive mapped for one user
  for (const auto& drive : machine.model.drives) {
    if (UpperLetter(drive.letter) != UpperLetter(letter)) {
      continue;
    }
    if (asCaller && !drive.mappedForSid.empty()) {
      if (!user) {
        user = EffectiveUserSid(machine);
      }
      if (!EqualsNoCase(drive.mappedForSid, *user)) {
        continue;
      }
    }
    return &drive;
  }
  return nullptr;
}

void ParseWindowsDirectoryAtInstall(MachineState& machine) {
  machine.parsedWindowsDirectory = ParsedWindowsDirectory{};
  WindowsDirectoryOf(machine);
  machine.parsedWindowsDirectory.fixed = !machine.model.windowsDirectory.starts_with(kWin32Namespace);
}

PathLocation ParsePath(const MachineState& machine, std::u16string_view path, PathSyntax syntax) {
  PathLocation location = syntax == PathSyntax::Win32 ? ParseWin32(machine, path, true) : ParseNt(machine, path);
  if ((location.kind == Kind::Drive || location.kind == Kind::Unc) && !HasValidNames(location)) {
    return Located(Kind::Invalid);
  }
  return location;
}

std::u16string ResolvedPath::Name() const {
  // A name never holds '/' (not a valid name), so the host path's last one
  // ends the directory.
  return nameInHost ? WindowsNameOfHostText(host.view().substr(host.view().rfind('/') + 1)) : askedName;
}

ResolvedPath ResolvePath(MachineState& machine, std::u16string_view path, PathSyntax syntax, bool asCaller) {
  return ResolveLocation(machine, ParsePath(machine, path, syntax), asCaller);
}

ResolvedPath ResolveLocation(MachineState& machine, PathLocation location, bool asCaller) {
  ResolvedPath result;
  switch (location.kind) {
    case Kind::Invalid:
      result.status = PathStatus::InvalidName;
      return result;
    case Kind::Nothing:
      result.status = PathStatus::NotFound;
      return result;
    case Kind::Device:
      result.status = PathStatus::Device;
      result.device = location.device;
      return result;
    case Kind::Drive:
    case Kind::Unc:
      break;
  }
  if (!machine.installed) {
    result.status = PathStatus::PathNotFound;
    return result;
  }
  const DriveEntry* drive = nullptr;
  PathStatus status = PathStatus::PathNotFound;
  if (!FollowLocation(machine, location, asCaller, drive, status)) {
    result.status = status;
    return result;
  }
  PathLocation* const followed = &location;
  // The host path is built in the answer, each name converted in place.
  HostPath& whole = result.host;
  if (followed->kind == Kind::Drive) {
    if (asCaller) {
      ApplyRedirection(machine, *followed);
    }
    whole.append(machine.root.native());
    if (followed->drive < 0x80) {
      const char driveName[] = {'/', static_cast<char>(followed->drive)};
      whole.append(std::string_view(driveName, sizeof(driveName)));
    } else {
      AppendHostComponent(whole, std::u16string_view(&followed->drive, 1));
    }
  } else {
    std::optional<fs::path> server = FindChild(machine.root / "UNC", followed->server);
    std::optional<fs::path> share = server ? FindChild(*server, followed->share) : std::nullopt;
    if (!share || !fs::is_directory(*share)) {
      result.status = PathStatus::BadNetPath;
      return result;
    }
    whole = share->native();
  }
  result.drive = drive;
  const auto& components = followed->components;
  if (components.empty()) {
    result.status = PathStatus::Directory;
    result.root = true;
    return result;
  }
  // Every component spelt as it exists: one stat of the whole path answers
  // what the walk below would (it takes each name as spelt first, and the
  // system reaches the last one only through directories).
  const size_t baseLength = whole.size();
  AppendHostComponents(whole, components);
  if (struct stat info{}; ::stat(whole.c_str(), &info) == 0) {
    result.nameInHost = true;
    result.status = S_ISDIR(info.st_mode) ? PathStatus::Directory : PathStatus::File;
    if (asCaller && IsDenied(machine, result.host)) {
      result.status = PathStatus::Denied;
    }
    return result;
  }
  std::string current(whole.view().substr(0, baseLength));
  result.host.clear();  // set below where the walk ends on a place
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    std::optional<FoundChild> child = FindChildAndType(current, components[i]);
    if (!child) {
      result.status = last ? PathStatus::NotFound : PathStatus::PathNotFound;
      if (last) {
        result.host = JoinHostPath(current, HostName(components[i]));
        result.askedName = components[i];
      }
      return result;
    }
    if (!last) {
      if (!child->directory) {
        result.status = PathStatus::PathNotFound;
        return result;
      }
      current = std::move(child->path);
      continue;
    }
    result.host = std::move(child->path);
    result.nameInHost = true;
    result.status = child->directory ? PathStatus::Directory : PathStatus::File;
  }
  if (asCaller && IsDenied(machine, result.host)) {
    result.status = PathStatus::Denied;
  }
  return result;
}

fs::path StagePath(MachineState& machine, std::u16string_view path, bool directory) {
  const DriveEntry* drive = nullptr;
  PathStatus status = PathStatus::InvalidName;
  PathLocation location = ParsePath(machine, path, PathSyntax::Win32);
  const PathLocation* const followed = &location;
  if (!FollowLocation(machine, location, false, drive, status) ||
      (followed->kind != Kind::Drive && followed->kind != Kind::Unc)) {
    throw std::invalid_argument("not a path of the machine: " + Vexo::Text::Utf16ToUtf8(path));
  }
  auto enter = [](const fs::path& parent, std::u16string_view name) {
    std::optional<fs::path> child = FindChild(parent, name);
    fs::path place = child ? *child : parent / HostName(name);
    std::error_code error;
    fs::create_directories(place, error);
    if (error || !fs::is_directory(place)) {
      throw std::invalid_argument("cannot stage a directory at " + place.string());
    }
    return place;
  };
  fs::path current;
  if (followed->kind == Kind::Drive) {
    current = enter(machine.root, std::u16string(1, followed->drive));
  } else {
    current = enter(enter(enter(machine.root, u"UNC"), followed->server), followed->share);
  }
  const auto& components = followed->components;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i + 1 == components.size() && !directory) {
      std::optional<fs::path> existing = FindChild(current, components[i]);
      return existing ? *existing : current / HostName(components[i]);
    }
    current = enter(current, components[i]);
  }
  if (!directory) {
    throw std::invalid_argument("a file needs a name: " + Vexo::Text::Utf16ToUtf8(path));
  }
  return current;
}

std::u16string DevicePathOf(const MachineState& machine, std::u16string_view win32Path) {
  const PathLocation location = ParseWin32(machine, win32Path, false);
  std::u16string device;
  std::u16string_view server = location.server;
  std::u16string_view share = location.share;
  if (location.kind == Kind::Drive) {
    const DriveEntry* found = nullptr;
    for (const auto& drive : machine.model.drives) {
      if (UpperLetter(drive.letter) == location.drive) {
        found = &drive;
        break;
      }
    }
    if (found == nullptr) {
      return std::u16string(win32Path);
    }
    if (found->remotePath.empty()) {
      device = found->deviceName;
    } else {
      const PathLocation remote = ParseWin32(machine, found->remotePath, false);
      server = remote.server;
      share = remote.share;
    }
  } else if (location.kind != Kind::Unc) {
    return std::u16string(win32Path);
  }
  if (device.empty()) {
    device.append(kMupPrefix).append(server).append(u"\\").append(share);
  }
  for (const auto& part : location.components) {
    device += u"\\";
    device += part;
  }
  return device;
}

NTSTATUS NtStatusOf(PathStatus status) {
  switch (status) {
    case PathStatus::File:
    case PathStatus::Directory:
    case PathStatus::Device:
      return STATUS_SUCCESS;
    case PathStatus::NotFound:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case PathStatus::PathNotFound:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case PathStatus::BadNetPath:
      return STATUS_BAD_NETWORK_PATH;
    case PathStatus::InvalidName:
      return STATUS_OBJECT_NAME_INVALID;
    case PathStatus::Denied:
      return STATUS_ACCESS_DENIED;
  }
  return STATUS_OBJECT_NAME_INVALID;
}

DWORD Win32ErrorOf(PathStatus status) {
  switch (status) {
    case PathStatus::File:
    case PathStatus::Directory:
    case PathStatus::Device:
      return ERROR_SUCCESS;
    case PathStatus::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case PathStatus::PathNotFound:
      return ERROR_PATH_NOT_FOUND;
    case PathStatus::BadNetPath:
      return ERROR_BAD_NETPATH;
    case PathStatus::InvalidName:
      return ERROR_INVALID_NAME;
    case PathStatus::Denied:
      return ERROR_ACCESS_DENIED;
  }
  return ERROR_INVALID_NAME;
}

bool HasWildcards(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t unit) { return unit == u'*' || unit == u'?'; });
}

bool MatchesPattern(std::u16string_view name, std::u16string_view pattern) {
  if (pattern == u"*.*") {
    return true;
  }
  // Iterative matching that backtracks to the last '*'.
  size_t n = 0;
  size_t p = 0;
  size_t starPattern = std::u16string_view::npos;
  size_t starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starPattern = p++;
      starName = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || Vexo::Text::ToUpper(pattern[p]) == Vexo::Text::ToUpper(name[n]))) {
      ++p;
      ++n;
    } else if (starPattern != std::u16string_view::npos) {
      p = starPattern + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') {
    ++p;
  }
  return p == pattern.size();
}

std::vector<DirectoryEntry> ListDirectory(const MachineState& machine, const fs::path& hostPath, bool root) {
  std::vector<DirectoryEntry> entries;
  std::error_code error;
  for (fs::directory_iterator it(hostPath, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(ReadEntryFacts(machine, it->path(), WindowsName(it->path().filename())));
  }
  std::sort(entries.begin(), entries.end(), PrecedesInDirectory);
  if (!root) {
    entries.insert(entries.begin(),
                   {ReadEntryFacts(machine, hostPath, u"."), ReadEntryFacts(machine, hostPath.parent_path(), u"..")});
  }
  return entries;
}

// A valid name holds no '*' or '?'.
bool IsSingleName(std::u16string_view pattern) { return IsValidName(pattern); }

bool FindNamedEntry(const MachineState& machine, std::string_view hostPath, std::u16string_view name,
                    DirectoryEntry& entry) {
  // The entry's host path: on the stack unless it is long or not ASCII.
  char room[512];
  std::string heap;
  std::string_view exact;
  if (hostPath.size() + name.size() + 2 <= sizeof(room)) {
    char* out = std::copy(hostPath.begin(), hostPath.end(), room);
    if (!hostPath.empty() && hostPath.back() != '/') {
      *out++ = '/';
    }
    for (const char16_t unit : name) {
      if (unit >= 0x80) {
        out = nullptr;  // more than a byte a unit
        break;
      }
      *out++ = static_cast<char>(unit);
    }
    if (out != nullptr) {
      *out = '\0';
      exact = std::string_view(room, static_cast<size_t>(out - room));
    }
  }
  if (exact.empty()) {
    heap.assign(hostPath);
    AppendHostComponent(heap, name);
    exact = heap;
  }
  // The entry spelt so, else the one that matches it without case (a
  // directory holds one entry per name without regard to case).
  struct stat info {};
  if (::stat(exact.data(), &info) == 0) {
    entry = EntryFactsFromStat(machine, exact, std::u16string(), &info);
    return true;
  }
  if (::lstat(exact.data(), &info) == 0) {  // a link to nothing is an entry too
    entry = ReadEntryFacts(machine, fs::path(exact), std::u16string());
    return true;
  }
  std::error_code error;
  for (fs::directory_iterator it(std::string(hostPath), error), end; !error && it != end; it.increment(error)) {
    std::u16string found = WindowsName(it->path().filename());
    if (MatchesPattern(found, name)) {
      entry = ReadEntryFacts(machine, it->path(), std::move(found));
      return true;
    }
  }
  return false;
}

std::vector<DirectoryEntry> ListMatchingEntries(const MachineState& machine, std::string_view hostPath, bool root,
                                                std::u16string_view pattern) {
  if (pattern.empty()) {
    pattern = u"*";
  }
  std::vector<DirectoryEntry> entries;
  if (!IsSingleName(pattern)) {
    for (auto& entry : ListDirectory(machine, fs::path(hostPath), root)) {
      if (MatchesPattern(entry.name, pattern)) {
        entries.push_back(std::move(entry));
      }
    }
    return entries;
  }
  DirectoryEntry entry;
  if (FindNamedEntry(machine, hostPath, pattern, entry)) {
    if (entry.name.empty()) {
      entry.name = pattern;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool IsDenied(MachineState& machine, std::string_view hostPath) {
  if (!machine.deniedFilesStaged) {
    return false;
  }
  const FileFacts* facts = FindFileFacts(machine, hostPath);
  if (facts == nullptr || facts->deniedSids.empty()) {
    return false;
  }
  const std::u16string user = EffectiveUserSid(machine);
  return std::any_of(facts->deniedSids.begin(), facts->deniedSids.end(),
                     [&](const std::u16string& sid) { return EqualsNoCase(sid, user); });
}

}  // namespace Vexo::Os::Detail
