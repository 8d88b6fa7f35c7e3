/*
 * Decides whether a file operation is an Office program working on one of its own document types,
 * and counts such operations per file path and process key. A single shared instance is made under
 * a lock; at creation it reads the machine-wide program folders from the 64-bit App Paths keys. A
 * user's program folders are read lazily, once per user name, under that user's token, and are
 * kept next to the machine-wide map. Every program path is normalized by ProgramPath, so the
 * lower-cased process paths compared against these maps must match its form.
 */
#include "controller/util/system/office_file_operations.h"

#include <algorithm>
#include <new>

#include "controller/util/config/registry_value_text.h"
#include "controller/util/files/account_names.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/text_compare.h"
#include "platform/os/files.h"
#include "platform/os/registry.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// One row of the static table; the extensions are copied into Program strings by the constructor.
struct OfficeProgramRow {
  const char16_t* imageName;
  std::initializer_list<const char16_t*> extensions;
};

// The Office programs and their document extensions, in this order.
const OfficeProgramRow kOfficeProgramRows[] = {
    {u"winword.exe", {u".docx", u".docm", u".doc", u".rtf", u".txt"}},
    {u"excel.exe", {u".xlsx", u".xlsm", u".xls", u".csv"}},
    {u"powerpnt.exe", {u".pptx", u".pptm", u".ppt"}},
};

// The Office versions whose per-user program folder is read, in order.
constexpr const char16_t* kOfficeProgramVersions[] = {
    u"8.0", u"8.5", u"9.0", u"10.0", u"11.0", u"12.0", u"14.0", u"15.0", u"16.0",
};

constexpr char16_t kOfficeAppPathsKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
constexpr char16_t kOfficeOptionsKeyStart[] = u"SOFTWARE\\Microsoft\\Office\\";
// The PROGRAMDIR value is read from this Word options key for each of the three programs, not from
// a key named per program.
constexpr char16_t kOfficeOptionsKeyEnd[] = u"\\Word\\Options";
constexpr char16_t kOfficeAppPathValue[] = u"Path";
constexpr char16_t kOfficeProgramDirValue[] = u"PROGRAMDIR";
constexpr char16_t kOfficeExtendedPrefix[] = u"\\\\?\\";

// An open key, closed when the holder ends.
struct OfficeKeyHolder {
  // Stays null after a failed open, so the destructor closes only a key that was opened.
  Os::HKEY key = nullptr;
  OfficeKeyHolder() = default;
  OfficeKeyHolder(const OfficeKeyHolder&) = delete;
  OfficeKeyHolder& operator=(const OfficeKeyHolder&) = delete;
  ~OfficeKeyHolder() {
    if (key != nullptr) Os::RegCloseKey(key);
  }
};

// A non-empty text value of an open key.
bool ReadOfficeFolderValue(Os::HKEY key, const char16_t* valueName, std::u16string& folder) {
  std::optional<std::u16string> value = ReadRegistryValueText(key, valueName);
  // An empty value counts as absent, just as a missing one does.
  if (!value.has_value() || value->empty()) return false;
  folder = std::move(*value);
  return true;
}

// Whether the file exists, under the thread's current identity.
bool OfficeProgramFileExists(const std::u16string& path) {
  // Any answer other than INVALID_FILE_ATTRIBUTES counts as the file being present.
  return RunImpersonatedNoRedirect(&GetFileAttributesCall, nullptr, path.c_str(), nullptr) !=
         Os::INVALID_FILE_ATTRIBUTES;
}

// Serializes making and dropping the instance; the fast path reads the pointer with atomic_load
// and takes no lock.
std::mutex g_officeInstanceLock;
std::shared_ptr<OfficeFileOperation> g_officeInstance;

}  // namespace

OfficeFileOperation::OfficeFileOperation() {
  // Programs are kept in table order, so the indices stored in the ProgramPaths maps are positions
  // in m_programs.
  for (const OfficeProgramRow& row : kOfficeProgramRows) {
    Program program;
    program.imageName = row.imageName;
    for (const char16_t* extension : row.extensions) program.extensions.emplace_back(extension);
    m_programs.push_back(std::move(program));
  }
}

std::shared_ptr<OfficeFileOperation> OfficeFileOperation::GetInstance() {
  if (std::shared_ptr<OfficeFileOperation> instance = std::atomic_load(&g_officeInstance); instance != nullptr) {
    return instance;
  }
  std::lock_guard<std::mutex> guard(g_officeInstanceLock);
  // Checked again under the lock, because another thread may have published an instance after the
  // atomic_load above.
  if (g_officeInstance != nullptr) return g_officeInstance;
  try {
    std::shared_ptr<OfficeFileOperation> instance(new OfficeFileOperation());
    // The machine-wide paths are read before the instance is published, so no other thread sees it
    // without them.
    instance->ReadMachineProgramPaths();
    std::atomic_store(&g_officeInstance, instance);
    return instance;
  } catch (const std::bad_alloc&) {
    // A half-made instance is freed; the next use tries again.
    return nullptr;
  }
}

// Callers still holding the old pointer keep it alive; only the next GetInstance builds a new one.
void OfficeFileOperation::DestroyInstance() {
  std::lock_guard<std::mutex> guard(g_officeInstanceLock);
  std::atomic_store(&g_officeInstance, std::shared_ptr<OfficeFileOperation>());
}

// For example, "C:\Office" and "WINWORD.EXE" give "\\?\c:\office\winword.exe". The whole path is
// lower-cased, prefix included.
std::u16string OfficeFileOperation::ProgramPath(std::u16string_view directory, std::u16string_view imageName) {
  std::u16string path;
  if (!StartsWithW(directory, kOfficeExtendedPrefix)) path = kOfficeExtendedPrefix;
  path += directory;
  if (!directory.ends_with(u'\\')) path += u'\\';
  path += imageName;
  return ToLowerW(path);
}

void OfficeFileOperation::ReadMachineProgramPaths() {
  for (size_t index = 0; index < m_programs.size(); ++index) {
    const std::u16string keyPath = kOfficeAppPathsKey + m_programs[index].imageName;
    OfficeKeyHolder appPaths;
    // KEY_WOW64_64KEY reads the 64-bit registry view whatever the controller's own bitness.
    if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, Os::KEY_READ | Os::KEY_WOW64_64KEY,
                          &appPaths.key) != Os::ERROR_SUCCESS) {
      appPaths.key = nullptr;
      continue;
    }
    std::u16string folder;
    if (!ReadOfficeFolderValue(appPaths.key, kOfficeAppPathValue, folder)) continue;
    std::u16string path = ProgramPath(folder, m_programs[index].imageName);
    // Only existing files are kept, and emplace leaves the first index for a path that repeats.
    if (OfficeProgramFileExists(path)) m_machinePrograms.emplace(std::move(path), index);
  }
}

OfficeFileOperation::ProgramPaths OfficeFileOperation::ReadUserProgramPaths(Os::HANDLE token) const {
  ProgramPaths found;
  for (size_t index = 0; index < m_programs.size(); ++index) {
    // Impersonation is set for each program before RegOpenCurrentUser, which opens the hive of the
    // thread's identity. Without a token, or if SetThreadToken fails, the process's own hive is
    // read.
    const bool impersonating = token != nullptr && Os::SetThreadToken(nullptr, token) != 0;
    OfficeKeyHolder userRoot;
    if (Os::RegOpenCurrentUser(Os::KEY_QUERY_VALUE, &userRoot.key) != Os::ERROR_SUCCESS) {
      userRoot.key = nullptr;
    } else {
      for (const char16_t* version : kOfficeProgramVersions) {
        const std::u16string keyPath = std::u16string(kOfficeOptionsKeyStart) + version + kOfficeOptionsKeyEnd;
        OfficeKeyHolder options;
        if (Os::RegOpenKeyExW(userRoot.key, keyPath.c_str(), 0, Os::KEY_READ, &options.key) != Os::ERROR_SUCCESS) {
          options.key = nullptr;
          continue;
        }
        std::u16string folder;
        if (!ReadOfficeFolderValue(options.key, kOfficeProgramDirValue, folder)) continue;
        std::u16string path = ProgramPath(folder, m_programs[index].imageName);
        // Paths already known machine-wide are not repeated in the user's map.
        if (m_machinePrograms.contains(path)) continue;
        // The first mapping of a path wins.
        if (OfficeProgramFileExists(path)) found.emplace(std::move(path), index);
      }
    }
    // Reverted only when impersonation took effect, before the next program sets it again.
    if (impersonating) Os::RevertToSelf();
  }
  return found;
}

bool OfficeFileOperation::HasExtension(size_t program, std::u16string_view filePath) const {
  // The extension is lower-cased and compared exactly with the table's entries, which include the
  // leading '.'.
  const std::u16string extension = ToLowerW(GetFileExtension(filePath));
  const std::vector<std::u16string>& list = m_programs[program].extensions;
  return std::find(list.begin(), list.end(), extension) != list.end();
}

bool OfficeFileOperation::IsOfficeDocumentForProcess(std::u16string_view processPath, std::u16string_view filePath,
                                                     uint64_t processKey, Os::HANDLE token,
                                                     IVexoInterface* serviceProvider) {
  const std::u16string process = ToLowerW(processPath);
  {
    std::lock_guard<std::mutex> guard(m_programsLock);
    // A machine-wide program with a wrong extension falls through to the user's map rather than
    // answering false.
    if (auto machine = m_machinePrograms.find(process); machine != m_machinePrograms.end()) {
      if (HasExtension(machine->second, filePath)) return true;
    }
  }
  // An account that cannot be found ("<unknown>\<unknown>") is no user: its
  // map would be read from the service's own hive.
  const std::u16string user = GetProcessUserName(token, serviceProvider, processKey);
  // The program lock is not held while the user name is looked up, and is taken again afterwards.
  if (user.empty() || user == kUnknownAccount) return false;
  std::lock_guard<std::mutex> guard(m_programsLock);
  auto userPrograms = m_userPrograms.find(user);
  if (userPrograms == m_userPrograms.end()) {
    // A user's map is read once and kept, even when empty, so later calls for the same name reuse
    // it with whatever token they bring.
    userPrograms = m_userPrograms.emplace(user, ReadUserProgramPaths(token)).first;
  }
  const auto program = userPrograms->second.find(process);
  return program != userPrograms->second.end() && HasExtension(program->second, filePath);
}

void OfficeFileOperation::RecordOperation(std::u16string_view filePath, uint64_t processKey) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  // The key copies the path as given, so counts match only the same spelling and case of the path.
  ++m_counts[{std::u16string(filePath), processKey}];
}

bool OfficeFileOperation::TakeRecordedOperation(std::u16string_view filePath, uint64_t processKey, bool consume) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  const auto entry = m_counts.find({std::u16string(filePath), processKey});
  if (entry == m_counts.end()) return false;
  // Without consume the count is only checked; with it the count drops by one and an entry
  // reaching 0 is removed.
  if (consume && --entry->second == 0) m_counts.erase(entry);
  return true;
}

uint32_t OfficeFileOperation::CountOf(std::u16string_view filePath, uint64_t processKey) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  const auto entry = m_counts.find({std::u16string(filePath), processKey});
  return entry == m_counts.end() ? 0 : entry->second;
}

OfficeFileOperation::ProgramPaths OfficeFileOperation::MachineProgramPaths() {
  std::lock_guard<std::mutex> guard(m_programsLock);
  // A copy taken under the lock, so the caller may read it while other threads change the maps.
  return m_machinePrograms;
}

OfficeFileOperation::ProgramPaths OfficeFileOperation::UserProgramPaths(std::u16string_view userName) {
  std::lock_guard<std::mutex> guard(m_programsLock);
  const auto entry = m_userPrograms.find(std::u16string(userName));
  return entry == m_userPrograms.end() ? ProgramPaths() : entry->second;
}

}  // namespace Vexo::Controller
