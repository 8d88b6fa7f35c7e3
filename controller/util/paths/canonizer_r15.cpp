/*
 * The embedded canonizer builds canonical texts itself from a per-user map of folder tokens kept
 * by its PathTokenResolver. The constructor installs that resolver module-wide and fills the map
 * for the process user. Other users get their maps on first use through EnsureUserFolderMap, which
 * gathers machine folders, shell folders, variable values, the temp folder and the Appx package
 * root. BuildCanonicalPath puts the drive-type digit first, then tries the recycle bin, the
 * per-session temp folder and the deepest mapped folder, and finally strips a drive letter or UNC
 * prefix. Outlook secure temp folders are cached per user.
 */
#include "controller/util/paths/canonizer_r15.h"

#include <algorithm>
#include <string>

#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer_hooks.h"
#include "controller/util/paths/folder_token_tables.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/paths/outlook_secure_temp.h"
#include "controller/util/paths/path_drive_type.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/paths/path_unit_search.h"
#include "controller/util/system/process_history_hooks.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/files/wow64_guest_support.h"
#include "platform/os/files.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

constexpr const char16_t* kAppxKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Appx";
constexpr const char16_t* kPackageRootValue = u"PackageRoot";
constexpr uint32_t kSessionTempProperty = 2;
// Both the temp folder and the path must be shorter than this for the temp prefix to be tested.
constexpr size_t kMostTempCompareUnits = 260;
constexpr int kProgramFilesFolders[2] = {0x26, 0x2A};
constexpr int kCommonFilesFolders[2] = {0x2B, 0x2C};

// Room on the stack for the upper-cased longest folder of the usual paths.
constexpr size_t kUpperFolderRoom = 400;

// The decimal text of a drive type, in room of its own.
class DriveDigits {
 public:
  // Digits are written backwards from the end of the buffer, so type 12 leaves "12" in the last
  // two units, and the do-while makes type 0 give "0".
  explicit DriveDigits(uint32_t type) {
    char16_t* at = m_units + sizeof(m_units) / sizeof(m_units[0]);
    do {
      *--at = static_cast<char16_t>(u'0' + type % 10);
      type /= 10;
    } while (type != 0);
    m_text = std::u16string_view(at, static_cast<size_t>(m_units + sizeof(m_units) / sizeof(m_units[0]) - at));
  }
  // Copying is deleted because m_text points into this object's own m_units, and a copy would
  // still view the source's buffer.
  DriveDigits(const DriveDigits&) = delete;
  DriveDigits& operator=(const DriveDigits&) = delete;
  std::u16string_view View() const { return m_text; }

 private:
  char16_t m_units[10];  // a 32-bit number has at most ten digits
  std::u16string_view m_text;
};

// The text upper-cased unit by unit (as ProcessLocale::ToUpper of a text
// maps it) into the room, or into the spill text when it does not fit.
std::u16string_view UpperCased(std::u16string_view text, char16_t (&room)[kUpperFolderRoom], std::u16string& spill) {
  // Example: a 300-unit folder is upper-cased into the stack room, while a 500-unit one goes to
  // spill and the view points into it, so spill must outlive the answer.
  if (text.size() > kUpperFolderRoom) {
    spill = ProcessLocale::ToUpper(text);
    return spill;
  }
  ProcessLocale::ToUpperInto(text, room);
  return std::u16string_view(room, text.size());
}

// The units of a part of a canonical text: a literal's count is known.
template <size_t N>
constexpr size_t UnitsOf(const char16_t (&)[N]) {
  // N counts the literal's terminating null: u"|TEMP|" has N of 7 and yields 6 units.
  return N - 1;
}
size_t UnitsOf(std::u16string_view part) { return part.size(); }

// Copies a part and answers where the next one goes; short parts (the
// separators and the digit) are copied without a call.
template <size_t N>
char16_t* PutPart(char16_t* at, const char16_t (&literal)[N]) {
  for (size_t i = 0; i + 1 < N; ++i) *at++ = literal[i];
  return at;
}
char16_t* PutPart(char16_t* at, std::u16string_view part) {
  if (part.size() <= 4) {
    for (const char16_t unit : part) *at++ = unit;
    return at;
  }
  std::char_traits<char16_t>::copy(at, part.data(), part.size());
  return at + part.size();
}

// The parts joined into one text, sized once and copied straight in.
template <typename... Parts>
std::u16string JoinTexts(const Parts&... parts) {
  // The first fold sums every part's size so that the string is allocated once; the comma fold
  // then copies the parts left to right. Example: "3", u"|TEMP|" and "\a.txt" give 1 + 6 + 6 = 13
  // units.
  std::u16string text((UnitsOf(parts) + ...), u'\0');
  char16_t* at = text.data();
  ((at = PutPart(at, parts)), ...);
  return text;
}

// The Appx package root (64-bit registry view); empty when it cannot be read.
std::u16string ReadPackageRoot() {
  Os::HKEY key = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit view even from a 32-bit process; a failure to open gives an
  // empty root.
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kAppxKey, 0, Os::KEY_QUERY_VALUE | Os::KEY_WOW64_64KEY, &key) !=
      static_cast<Os::LSTATUS>(Os::ERROR_SUCCESS)) {
    return {};
  }
  char16_t buffer[Os::MAX_PATH + 1] = {};
  // One unit is held back from the size, so a value that fills the buffer still leaves a zero
  // terminator. The length is then taken up to the first null.
  Os::DWORD size = sizeof(buffer) - sizeof(char16_t);
  Os::DWORD type = 0;
  std::u16string root;
  if (Os::RegQueryValueExW(key, kPackageRootValue, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer), &size) ==
          static_cast<Os::LSTATUS>(Os::ERROR_SUCCESS) &&
      (type == Os::REG_SZ || type == Os::REG_EXPAND_SZ)) {
    root.assign(buffer, std::char_traits<char16_t>::length(buffer));
  }
  Os::RegCloseKey(key);
  return root;
}

// Whether a machine row other than the native one is registered.
bool TakesMachineRow(uint16_t machine) {
  // When the system function exists, its answer decides. Otherwise only the x86 row is taken, and
  // only when the native machine is x64 or ARM64.
  if (const auto isSupported = BoundIsWow64GuestMachineSupported()) {
    Os::BOOL supported = 0;
    return Os::SUCCEEDED(isSupported(machine, &supported)) && supported != 0;
  }
  const uint16_t native = GetNativeMachine();
  return machine == Os::IMAGE_FILE_MACHINE_I386 &&
         (native == Os::IMAGE_FILE_MACHINE_AMD64 || native == Os::IMAGE_FILE_MACHINE_ARM64);
}

}  // namespace

CCanonizerR15Embed::CCanonizerR15Embed(IVexoInterface* host)
    : CCanonizer(host), m_resolver(std::make_unique<PathTokenResolver>(host)) {
  SetResolver(m_resolver.get());
  // The process user's map is built with a null token and process key 0.
  m_state.enabled = 1;
  m_state.processUser = m_resolver->ProcessUser();
  BuildUserFolderMap(m_state.processUser, nullptr, 0);
  m_state.perSessionTemp = m_resolver->PerSessionTempFlag();
}

CCanonizerR15Embed::~CCanonizerR15Embed() {
  // The module-wide resolver is cleared only while it is still this one, so a resolver installed
  // by another canonizer is left in place; it is then destroyed before the base part.
  if (TheResolver() == m_resolver.get()) {
    SetResolver(nullptr);
  }
  m_resolver.reset();
}

std::u16string CCanonizerR15Embed::Canonicalize(std::u16string_view path, Os::HANDLE token) {
  return NormalizePathForToken(path, token);
}

std::u16string CCanonizerR15Embed::CanonicalizeForProcess(std::u16string_view path, Os::HANDLE token,
                                                          std::u16string_view user, uint64_t processKey) {
  if (path.empty()) {
    return {};
  }
  // An empty user is canonicalized as the unknown account.
  return BuildCanonicalPath(path, token, processKey, user.empty() ? kUnknownAccount : user);
}

std::u16string CCanonizerR15Embed::Decanonicalize(std::u16string_view user, std::u16string_view text) {
  if (text.empty()) {
    return {};
  }
  return ExpandVariables(user, text);
}

Os::HANDLE CCanonizerR15Embed::GetUserToken(std::u16string_view user) { return m_resolver->GetUserToken(user); }

std::vector<std::u16string> CCanonizerR15Embed::GetOutlookSecureTempFolders(std::u16string_view user) {
  {
    // A cached list is answered under the shared lock; a miss is computed outside any lock and
    // written under the exclusive one.
    SharedLock lock(m_outlookLock);
    const auto found = m_outlookFolders.find(user);
    if (found != m_outlookFolders.end()) {
      return found->second;
    }
  }
  std::vector<std::u16string> folders = GetOutlookSecureTempFolder(GetUserToken(user));
  ExclusiveLock lock(m_outlookLock);
  m_outlookFolders[std::u16string(user)] = folders;
  // Each user's folders other than the unknown account's own are also appended to the unknown
  // account's entry, which therefore gathers the folders of every user looked up.
  if (user != kUnknownAccount) {
    auto& everyone = m_outlookFolders[std::u16string(kUnknownAccount)];
    everyone.insert(everyone.end(), folders.begin(), folders.end());
  }
  return folders;
}

bool CCanonizerR15Embed::IsSessionTempProcess(Os::HANDLE token, uint64_t processKey) const {
  // A nonzero key is checked against the process history (its low 32 bits only); key 0, or a
  // process without the property, leaves the token to decide.
  if (processKey != 0 &&
      ProcessHistory().QueryProcessProperty(Host(), static_cast<uint32_t>(processKey), kSessionTempProperty)) {
    return true;
  }
  return IsRemoteSessionToken(token);
}

std::u16string CCanonizerR15Embed::BuildCanonicalPath(std::u16string_view path, Os::HANDLE token, uint64_t processKey,
                                                      std::u16string_view user) {
  // NT prefixes are dropped first, and a path that leaves nothing gives an empty text.
  const std::u16string_view p = WithoutNtPathPrefix(path);
  if (p.empty()) {
    return {};
  }
  // The digit is the decimal drive type of the path's directory; type 3 gives "3", and that digit
  // opens every answer below.
  const DriveDigits digits(GetDirectoryDriveType(p, token));
  const std::u16string_view digit = digits.View();
  // With the map disabled, only the drive-letter and UNC forms at the end apply.
  if (m_state.enabled != 0) {
    uint32_t nameLength = 0;
    // The text from unit nameLength + 2 onwards follows "|RECYCLED|", and the size check keeps
    // that substr within the path.
    if (HasRecycleBinSegment(p, &nameLength) && p.size() >= nameLength + 2) {
      return JoinTexts(digit, u"|RECYCLED|", p.substr(nameLength + 2));
    }
    if (m_state.perSessionTemp != 0 && IsSessionTempProcess(token, processKey)) {
      std::u16string temp;
      // Example: temp "C:\T" and path "C:\T\x.log" give "d|TEMP|\x.log", where d is the drive
      // digit.
      if (GetProcessTempFolder(temp, token, processKey) && !temp.empty() && temp.size() <= p.size() &&
          temp.size() < kMostTempCompareUnits && p.size() < kMostTempCompareUnits && StartsWithW(p, temp)) {
        return JoinTexts(digit, u"|TEMP|", p.substr(temp.size()));
      }
    }
    // The user's map is built here on first use, and the user is registered with the hooks on
    // every call.
    const PathTokenResolver::UserPathEntry* entry = EnsureUserFolderMap(user, token, processKey);
    TheCanonizerHooks().RegisterHashKnowledgeUser(user, token);
    // Folders are looked up upper-cased. Upper-casing maps unit by unit and
    // each folder is a prefix of the one before, so only the first (longest)
    // is upper-cased. The user's folder map is read under one hold for the
    // whole walk.
    const PathTokenResolver::FolderMapReader folders(entry);
    // k starts at the last backslash and each pass cuts back to the one before it. Example:
    // "C:\Users\a\f.txt" tries "C:\USERS\A", then "C:\USERS", then "C:"; a match on "C:\USERS\A"
    // with token T gives "d|T|\f.txt". A backslash at unit 0 is never looked up.
    size_t k = FindLastUnit(p, u'\\');
    if (k != std::u16string_view::npos && k != 0) {
      char16_t upperRoom[kUpperFolderRoom];
      std::u16string upperSpill;
      const std::u16string_view upper = UpperCased(p.substr(0, k), upperRoom, upperSpill);
      while (true) {
        const std::u16string_view folderToken = folders.Lookup(upper.substr(0, k));
        if (!folderToken.empty()) {
          return JoinTexts(digit, u"|", folderToken, u"|", p.substr(k));
        }
        if (k == 1) {
          break;
        }
        k = FindLastUnit(p.substr(0, k), u'\\');
        if (k == std::u16string_view::npos || k == 0) {
          break;
        }
      }
    }
  }
  // When no token matched, a drive path drops "X:", so "C:\a\b" gives "d|\a\b". A text starting
  // "UNC" drops those letters behind "|\", so "UNC\srv\s" gives "d|\\srv\s". Anything else, "C:"
  // alone included, follows "d|" whole.
  if (p.size() > 2 && p[1] == u':') {
    return JoinTexts(digit, u"|", p.substr(2));
  }
  if (p.size() > 3 && StartsWithNoCase(p, u"UNC")) {
    return JoinTexts(digit, u"|\\", p.substr(3));
  }
  return JoinTexts(digit, u"|", p);
}

void CCanonizerR15Embed::AddMachineFolders(std::u16string_view user, Os::HANDLE token) {
  for (const MachineFolderRow& row : MachineFolderTable()) {
    // The native row always applies; any other row applies only when this system supports that
    // machine.
    if (row.machine != kNativeMachineRow && !TakesMachineRow(row.machine)) {
      continue;
    }
    const std::u16string system = GetSystemDirectoryForMachine(row.machine);
    const std::u16string programFiles =
        GetFolderPathForMachine(token, row.machine, kProgramFilesFolders[0], kProgramFilesFolders[1]);
    const std::u16string commonFiles =
        GetFolderPathForMachine(token, row.machine, kCommonFilesFolders[0], kCommonFilesFolders[1]);
    // Each row maps three folders for its machine: the system directory, program files and common
    // files.
    m_resolver->AddFolderToken(user, system, row.systemToken);
    m_resolver->AddFolderToken(user, programFiles, row.programFilesToken);
    m_resolver->AddFolderToken(user, commonFiles, row.commonFilesToken);
  }
}

void CCanonizerR15Embed::BuildUserFolderMap(std::u16string_view user, Os::HANDLE token, uint64_t processKey) {
  EnsureUserFolderMap(user, token, processKey);
}

const PathTokenResolver::UserPathEntry* CCanonizerR15Embed::EnsureUserFolderMap(std::u16string_view user,
                                                                                Os::HANDLE token, uint64_t processKey) {
  const PathTokenResolver::UserPathEntry* entry = nullptr;
  // When EnsureUser answers false, the entry it set is answered without gathering folders; only a
  // true answer fills the map below.
  if (!m_resolver->EnsureUser(user, token, &entry)) {
    return entry;
  }
  TheCanonizerHooks().RegisterHashKnowledgeUser(user, token);
  uint32_t profileType = 0;
  // A failed profile query counts as not roaming; for a roaming profile, rows flagged
  // kSkipForRoamingProfile are left out.
  const bool roaming =
      GetUserProfileType(token, profileType) && (profileType & (Os::PT_ROAMING | Os::PT_ROAMING_PREEXISTING)) != 0;
  AddMachineFolders(user, token);
  for (const FolderTokenRow& row : FolderTokenTable()) {
    if (roaming && (row.flags & kSkipForRoamingProfile) != 0) {
      continue;
    }
    char16_t folder[Os::MAX_PATH] = {};
    // A folder that the shell cannot resolve for the token is skipped.
    if (Os::SUCCEEDED(Os::SHGetFolderPathW(nullptr, row.csidl, token, Os::SHGFP_TYPE_CURRENT, folder))) {
      m_resolver->AddFolderToken(user, folder, row.token);
    }
  }
  for (const VariableTokenRow& row : VariableTokenTable()) {
    const std::u16string value = m_resolver->ExpandVariable(user, row.variable);
    // A variable that expands to nothing, or to its own text, is not mapped.
    if (!value.empty() && value != row.variable) {
      m_resolver->AddFolderToken(user, value, row.token);
    }
  }
  std::u16string temp;
  // The process temp folder maps to TEMP when it can be read.
  if (GetProcessTempFolder(temp, token, processKey)) {
    m_resolver->AddFolderToken(user, temp, u"TEMP");
  }
  const std::u16string packageRoot = ReadPackageRoot();
  if (!packageRoot.empty()) {
    // The package root is normalized for the token before being mapped to WINDOWSAPPS; an
    // unreadable root adds nothing.
    m_resolver->AddFolderToken(user, NormalizePathForToken(packageRoot, token), u"WINDOWSAPPS");
  }
  return entry;
}

}  // namespace Vexo::Controller
