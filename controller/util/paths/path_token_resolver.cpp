/*
 * Keeps per-user caches of folder-token texts and %NAME% values, plus one long-path cache, for the
 * embedded canonizer. The resolver is published through an atomic module-wide pointer. Users live
 * in an ordered map of heap entries guarded by m_usersLock, and the entry found last is cached in
 * an atomic pointer so that repeated lookups of one user skip the lock. Each entry has its own
 * locks for its folder and variable maps and holds an atomically stored duplicate token. Storing
 * does nothing for a user without an entry, so EnsureUser must run first. Every registration for a
 * real user is mirrored into the "<unknown>\<unknown>" entry.
 */
#include "controller/util/paths/path_token_resolver.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer_hooks.h"
#include "controller/util/paths/path_unit_search.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/processes.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// The registry key and value that ReadPerSessionTempFlag reads once, at construction.
constexpr const char16_t* kTerminalServerKey = u"System\\CurrentControlSet\\Control\\Terminal Server";
constexpr const char16_t* kPerSessionTempValue = u"PerSessionTempDir";
// Buffer sizes are in UTF-16 units with the terminator included; 261 leaves room for a 260-unit
// text plus its NUL.
constexpr size_t kLongPathUnits = 261;
constexpr size_t kTempPathUnits = 261;
constexpr size_t kExpandedVariableUnits = 260;

// SetResolver stores with release order and TheResolver loads with acquire order, so writes made
// before publishing are visible to any thread that loads the pointer.
std::atomic<PathTokenResolver*> g_resolver{nullptr};

// Only the exact tokens match: "%ProgramFiles(x86)%" upper-cases to "%PROGRAMFILES(X86)%", which
// holds neither, so only the plain names get RemoveArchSuffix.
bool NamesProgramFiles(std::u16string_view text) {
  const std::u16string upper = ProcessLocale::ToUpper(text);
  return upper.find(u"%PROGRAMFILES%") != std::u16string::npos ||
         upper.find(u"%COMMONPROGRAMFILES%") != std::u16string::npos;
}

// Answers 1 only when the key opens, the value reads with exactly sizeof(DWORD) bytes, and it is
// nonzero; any failure counts as 0. The key is closed whether or not the read succeeds.
uint32_t ReadPerSessionTempFlag() {
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kTerminalServerKey, 0, Os::KEY_QUERY_VALUE, &key) !=
      static_cast<Os::LSTATUS>(Os::ERROR_SUCCESS)) {
    return 0;
  }
  Os::DWORD value = 0;
  Os::DWORD size = sizeof(value);
  const bool read =
      Os::RegQueryValueExW(key, kPerSessionTempValue, nullptr, nullptr, reinterpret_cast<Os::BYTE*>(&value), &size) ==
          static_cast<Os::LSTATUS>(Os::ERROR_SUCCESS) &&
      size == sizeof(value);
  Os::RegCloseKey(key);
  return read && value != 0 ? 1 : 0;
}

// Passing 0 as desired access asks DuplicateTokenEx for the same access as the source token. The
// caller owns the impersonation duplicate; a null token or a failed duplicate gives null.
Os::HANDLE DuplicateForImpersonation(Os::HANDLE token) {
  Os::HANDLE duplicate = nullptr;
  if (token == nullptr ||
      Os::DuplicateTokenEx(token, 0, nullptr, Os::SecurityImpersonation, Os::TokenImpersonation, &duplicate) == 0) {
    return nullptr;
  }
  return duplicate;
}

// Carries the long path out of CallGetLongPathName through the void* context; it stays empty on
// failure.
struct LongPathCall {
  std::u16string result;
};

// GetLongPathNameW into 261 units, retried once with the size it asks for.
uint32_t CallGetLongPathName(const char16_t* path, void* context) {
  auto& call = *static_cast<LongPathCall*>(context);
  std::u16string buffer(kLongPathUnits, u'\0');
  Os::DWORD answer = Os::GetLongPathNameW(path, buffer.data(), static_cast<Os::DWORD>(buffer.size()));
  // When the buffer is too small, the call answers the size it needs, terminator included, which
  // exceeds the buffer; the retry allocates one unit more than that.
  if (answer > buffer.size()) {
    buffer.assign(static_cast<size_t>(answer) + 1, u'\0');
    answer = Os::GetLongPathNameW(path, buffer.data(), static_cast<Os::DWORD>(buffer.size()));
  }
  // On success the answer is the length without the terminator, so it must be below the buffer
  // size. A zero answer or a second overflow leaves result empty, which ResolveLongPath treats as
  // having no long form.
  if (answer != 0 && answer < buffer.size()) {
    call.result.assign(buffer.data(), answer);
  }
  return answer;
}

}  // namespace

namespace {

// Equal texts, compared as bytes.
bool SameUnits(std::u16string_view a, std::u16string_view b) {
  // The comparison is exact and case-sensitive, so callers upper-case keys before storing and
  // before looking up.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

// EnsureUser creates one of these per user and none is ever removed; its address stays fixed
// because the map holds it through a unique_ptr.
struct PathTokenResolver::UserPathEntry {
  // Hashes a folder text and a view of one alike, so that a folder is looked
  // up in place; equal folders are compared as bytes.
  struct FolderTextHash {
    using is_transparent = void;
    // Hashing the raw bytes means texts that SameUnits finds equal always hash equally.
    // Transparent hash and equality let find take a u16string_view without building a key string.
    size_t operator()(std::u16string_view text) const {
      return static_cast<size_t>(XXH3_64bits(text.data(), text.size() * sizeof(char16_t)));
    }
  };
  struct FolderTextEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return SameUnits(a, b); }
  };

  // Folders and variables have separate locks, so expanding variables never waits on folder
  // registration.
  mutable ShardedSharedMutex folderLock;
  // Upper-cased folder -> token text; looked up for every canonical path.
  std::unordered_map<std::u16string, std::u16string, FolderTextHash, FolderTextEqual> folders;
  mutable ShardedSharedMutex variableLock;
  std::map<std::u16string, std::u16string, std::less<>> variables;  // upper-cased %NAME% -> value
  // This is set at most once for a real user and never for the unknown account; the destructor
  // closes it.
  std::atomic<Os::HANDLE> token{nullptr};                           // attached under the users lock, owned here
};

PathTokenResolver::PathTokenResolver(IVexoInterface* host)
    : m_processUser(GetProcessUserName(nullptr, host, Os::GetCurrentProcessId())) {
  // Seeds the unknown account's entry so that mirrored registrations always have a target.
  // EnsureUser compares against m_processUser, which the initializer list has already set.
  EnsureUser(kUnknownAccount, nullptr);
  m_perSessionTemp = ReadPerSessionTempFlag();
  m_hostNames = LoadLocalHostNames();
  m_shares = LoadLocalShares();
}

PathTokenResolver::~PathTokenResolver() {
  for (auto& [user, entry] : m_users) {
    if (Os::HANDLE token = entry->token.load()) {
      Os::CloseHandle(token);
    }
  }
}

// Fast path: compares the cached node's key with the user without taking m_usersLock. std::map
// nodes never move, so the pointer stays valid.
PathTokenResolver::UserPathEntry* PathTokenResolver::FindEntry(std::u16string_view user) const {
  if (const UserMap::value_type* last = m_lastUser.load(std::memory_order_acquire);
      last != nullptr && SameUnits(last->first, user)) {
    return last->second.get();
  }
  std::shared_lock lock(m_usersLock);
  const auto found = m_users.find(user);
  if (found == m_users.end() || found->second == nullptr) {
    return nullptr;
  }
  m_lastUser.store(&*found, std::memory_order_release);  // its entry is complete: it is never set again
  return found->second.get();
}

bool PathTokenResolver::EnsureUser(std::u16string_view user, Os::HANDLE token) {
  const UserPathEntry* entry = nullptr;
  return EnsureUser(user, token, &entry);
}

bool PathTokenResolver::EnsureUser(std::u16string_view user, Os::HANDLE token, const UserPathEntry** found) {
  // Looks up without the exclusive lock first, so a known user costs only the cached or shared
  // lookup.
  UserPathEntry* entry = FindEntry(user);
  *found = entry;
  if (entry == nullptr) {
    bool created = false;
    {
      // Re-checks the slot under the exclusive lock. When two threads race for a new user, only
      // the first creates the entry, and the second returns false.
      std::lock_guard lock(m_usersLock);
      auto& slot = m_users[std::u16string(user)];
      if (!slot) {
        slot = std::make_unique<UserPathEntry>();
        // A null or failed duplicate leaves the entry without a token; a later EnsureUser with a
        // token can still attach one.
        if (user != kUnknownAccount) {
          slot->token.store(DuplicateForImpersonation(token));
        }
        created = true;
      }
      *found = slot.get();  // entries are never removed while the resolver lives
    }
    // Preloading runs after the users lock is released, because SetVariable finds entries through
    // FindEntry, which takes that lock shared.
    if (created && user == m_processUser) {
      PreloadProcessVariables();
    }
    return created;
  }
  // Nothing to attach: no token was offered, one is already held, or the user is the unknown
  // account, which never holds one.
  if (token == nullptr || entry->token.load() != nullptr || user == kUnknownAccount) {
    return false;
  }
  std::lock_guard lock(m_usersLock);
  // Checked again under the lock so that, of two callers attaching at once, only one stores a
  // duplicate.
  if (entry->token.load() != nullptr) {
    return false;
  }
  Os::HANDLE duplicate = DuplicateForImpersonation(token);
  if (duplicate == nullptr) {
    return false;
  }
  entry->token.store(duplicate);
  return true;
}

void PathTokenResolver::PreloadProcessVariables() {
  char16_t* block = Os::GetEnvironmentStringsW();
  if (block == nullptr) {
    return;
  }
  // The environment block is a run of NUL-terminated "NAME=value" strings ended by an empty
  // string; each step moves past one string and its NUL.
  for (const char16_t* at = block; *at != u'\0'; at += std::char_traits<char16_t>::length(at) + 1) {
    const std::u16string_view entry(at);
    const size_t equals = entry.find(u'=');
    if (equals == std::u16string_view::npos) {
      continue;
    }
    // Stored under "%NAME%" so keys match the names ExpandVariable receives. Going through
    // SetVariable also mirrors each value to the unknown account and keeps any earlier value for
    // the same key.
    const std::u16string key = u"%" + std::u16string(entry.substr(0, equals)) + u"%";
    std::u16string value(entry.substr(equals + 1));
    if (NamesProgramFiles(key)) {
      RemoveArchSuffix(value);
    }
    SetVariable(m_processUser, key, value);
  }
  Os::FreeEnvironmentStringsW(block);
}

void PathTokenResolver::AddFoldersFor(std::u16string_view user, std::u16string_view folders,
                                      std::u16string_view tokenText) {
  UserPathEntry* entry = FindEntry(user);
  if (entry == nullptr || folders.empty()) {
    return;
  }
  // The token is read once, and folders are normalized with the entry's own token, so for the
  // unknown account they are normalized with none.
  const Os::HANDLE token = entry->token.load();
  size_t start = 0;
  // Splits on ';' and skips empty elements. For "A;;B;" (5 units) it yields "A" at start 0 and an
  // empty element at 2, which is skipped, then "B" at 3; start then becomes 5 and the loop ends.
  while (start < folders.size()) {
    size_t end = folders.find(u';', start);
    if (end == std::u16string_view::npos) {
      end = folders.size();
    }
    const std::u16string_view element = folders.substr(start, end - start);
    start = end + 1;
    if (element.empty()) {
      continue;
    }
    const std::u16string key = ProcessLocale::ToUpper(NormalizePathForToken(element, token));
    bool known = false;
    {
      // A shared hold is tried first so that a folder already known never takes the exclusive
      // lock.
      std::shared_lock lock(entry->folderLock);
      known = entry->folders.find(key) != entry->folders.end();
    }
    if (!known) {
      std::lock_guard lock(entry->folderLock);
      entry->folders.emplace(key, tokenText);  // kept when another thread was first
    }
    TheCanonizerHooks().RefreshStartupFolderRules(folders, tokenText, token);
  }
}

void PathTokenResolver::AddFolderToken(std::u16string_view user, std::u16string_view folders,
                                       std::u16string_view tokenText) {
  AddFoldersFor(user, folders, tokenText);
  if (user != kUnknownAccount) {
    AddFoldersFor(kUnknownAccount, folders, tokenText);
  }
}

// Answers a copy made under the shared lock. The folder must already be upper-cased, since keys
// are stored upper-cased and compared exactly.
std::u16string PathTokenResolver::LookupFolderToken(std::u16string_view user, std::u16string_view upperFolder) const {
  const UserPathEntry* entry = FindEntry(user);
  if (entry == nullptr) {
    return {};
  }
  std::shared_lock lock(entry->folderLock);
  const auto found = entry->folders.find(upperFolder);
  return found == entry->folders.end() ? std::u16string() : found->second;
}

// Holds the shared lock for the reader's whole life and releases it in the destructor, so lookups
// through one reader need no further locking.
PathTokenResolver::FolderMapReader::FolderMapReader(const UserPathEntry* entry) : m_entry(entry) {
  if (m_entry != nullptr) {
    m_entry->folderLock.lock_shared();
  }
}

PathTokenResolver::FolderMapReader::~FolderMapReader() {
  if (m_entry != nullptr) {
    m_entry->folderLock.unlock_shared();
  }
}

// Views point into map values. unordered_map does not move elements on rehash, and emplace never
// replaces a stored token text.
std::u16string_view PathTokenResolver::FolderMapReader::Lookup(std::u16string_view upperFolder) const {
  if (m_entry == nullptr) {
    return {};
  }
  const auto found = m_entry->folders.find(upperFolder);
  return found == m_entry->folders.end() ? std::u16string_view() : std::u16string_view(found->second);
}

// Does nothing when the user has no entry, so EnsureUser must come first.
void PathTokenResolver::StoreVariable(std::u16string_view user, const std::u16string& key, std::u16string_view value) {
  UserPathEntry* entry = FindEntry(user);
  if (entry == nullptr) {
    return;
  }
  std::lock_guard lock(entry->variableLock);
  entry->variables.emplace(key, value);  // the first value stays
}

void PathTokenResolver::SetVariable(std::u16string_view user, std::u16string_view name, std::u16string_view value) {
  const std::u16string key = ProcessLocale::ToUpper(name);
  StoreVariable(user, key, value);
  if (user != kUnknownAccount) {
    StoreVariable(kUnknownAccount, key, value);
  }
}

// Answers from the variable map when it can; otherwise it expands, normalizes and stores the
// result. Failures are never stored, so a failed name is tried again on the next call.
std::u16string PathTokenResolver::ExpandVariable(std::u16string_view user, std::u16string_view name) {
  UserPathEntry* entry = FindEntry(user);
  if (entry == nullptr) {
    return {};
  }
  const std::u16string key = ProcessLocale::ToUpper(name);
  {
    std::shared_lock lock(entry->variableLock);
    const auto found = entry->variables.find(key);
    if (found != entry->variables.end()) {
      return found->second;
    }
  }
  // With a token, the name is expanded in that user's environment through ExpandPathForUser;
  // without one, this process's environment is used.
  const Os::HANDLE token = entry->token.load();
  std::u16string expansion;
  if (token != nullptr) {
    if (!ExpandPathForUser(token, name, expansion)) {
      return {};
    }
  } else {
    const std::u16string source(name);
    char16_t buffer[kExpandedVariableUnits] = {};
    // ExpandEnvironmentStringsW answers the units needed, terminator included. A name expanding to
    // 300 units answers 301, which exceeds the 260-unit buffer, so the call fails.
    const Os::DWORD needed = Os::ExpandEnvironmentStringsW(source.c_str(), buffer, kExpandedVariableUnits);
    // An expansion that does not fit is a failure, not an empty value.
    if (needed == 0 || needed > kExpandedVariableUnits) {
      return {};
    }
    expansion.assign(buffer);
    if (NamesProgramFiles(name)) {
      RemoveArchSuffix(expansion);
    }
  }
  // When normalization gives an empty text, the raw expansion is kept instead.
  std::u16string value = NormalizePathForToken(expansion, token);
  if (value.empty()) {
    value = expansion;
  }
  // Stored under the name, upper-cased by SetVariable, for this user and for the unknown account.
  // If another thread stored a value first, that value is kept, but this call still returns its
  // own.
  SetVariable(user, name, value);
  return value;
}

Os::HANDLE PathTokenResolver::GetUserToken(std::u16string_view user) const {
  const UserPathEntry* entry = FindEntry(user);
  return entry == nullptr ? nullptr : entry->token.load();
}

std::u16string PathTokenResolver::ResolveLocalSharePath(std::u16string_view path) const {
  std::u16string_view text = path;
  // "\\?\UNC\" or "\??\UNC\", unit by unit (a view's starts_with compares in
  // a loop).
  if (text.size() >= 8 && text[0] == u'\\' && (text[1] == u'\\' || text[1] == u'?') && text[2] == u'?' &&
      text[3] == u'\\' && text[4] == u'U' && text[5] == u'N' && text[6] == u'C' && text[7] == u'\\') {
    text.remove_prefix(8);
  }
  for (const std::u16string& host : m_hostNames) {
    // A host matches only as a whole component because the next unit must be '\', so host "PC"
    // does not match "PC2\share".
    if (text.size() <= host.size() || text[host.size()] != u'\\' || !StartsWithNoCase(text, host)) {
      continue;
    }
    const std::u16string_view afterHost = text.substr(host.size() + 1);
    for (const LocalShare& share : m_shares) {
      if (afterHost.size() <= share.name.size() || afterHost[share.name.size()] != u'\\' ||
          !StartsWithNoCase(afterHost, share.name)) {
        continue;
      }
      // For "\\?\UNC\PC\Data\a.txt" with host "PC" and share "Data" at "D:\Data", afterHost is
      // "Data\a.txt", rest is "\a.txt", and the result is "\\?\D:\Data\a.txt".
      std::u16string_view rest = afterHost.substr(share.name.size());
      // A share folder such as "D:\" already ends in '\', so rest drops its own leading '\' to
      // avoid doubling it.
      if (!share.path.empty() && share.path.back() == u'\\') {
        rest.remove_prefix(1);
      }
      return u"\\\\?\\" + share.path + std::u16string(rest);
    }
    // The first matching host decides: when none of its shares match, the path comes back
    // unchanged and other host names are not tried.
    return std::u16string(path);
  }
  return std::u16string(path);
}

std::u16string PathTokenResolver::ResolveShortAndSharePath(std::u16string_view path, Os::HANDLE token) {
  std::u16string shared = ResolveLocalSharePath(path);  // not const: handed back by move
  const size_t tilde = FindLastUnit(shared, u'~');
  if (tilde == std::u16string::npos) {
    return shared;
  }
  // A '\' after the tilde means the short name is not the last component, so only the head through
  // it is resolved and the tail is appended unchanged; for "C:\PROGRA~1\App\x.exe", "C:\PROGRA~1"
  // is resolved.
  const size_t backslash = shared.find(u'\\', tilde);
  if (backslash != std::u16string::npos) {
    const std::u16string longHead = ResolveLongPath(std::u16string_view(shared).substr(0, backslash), token);
    return longHead.empty() ? shared : longHead + shared.substr(backslash);
  }
  const size_t componentStart = shared.rfind(u'\\', tilde);
  // position is the tilde's offset inside its own component: in "C:\PROGRA~1" the component starts
  // after index 2 and the tilde is at 9, which gives 6.
  const size_t position = componentStart == std::u16string::npos ? tilde : tilde - componentStart - 1;
  // Only a tilde at offset 1 to 6 is taken as part of a short name; any other is left alone
  // without a system call.
  if (position < 1 || position > 6) {
    return shared;
  }
  // A short name that has no long form (the file is gone) keeps the path
  // as given rather than losing it.
  std::u16string longPath = ResolveLongPath(shared, token);
  return longPath.empty() ? shared : longPath;
}

// Keys are upper-cased so that short paths differing only in case share one cache entry.
std::u16string PathTokenResolver::ResolveLongPath(std::u16string_view path, Os::HANDLE token) {
  const std::u16string key = ProcessLocale::ToUpper(path);
  {
    std::shared_lock lock(m_longPathLock);
    const auto found = m_longPaths.find(key);
    if (found != m_longPaths.end()) {
      return found->second;
    }
  }
  LongPathCall call;
  const std::u16string text(path);
  RunImpersonatedNoRedirect(CallGetLongPathName, token, text.c_str(), &call);
  // Failures are not cached, so a path whose file appears later can still resolve.
  if (call.result.empty()) {
    return {};
  }
  std::lock_guard lock(m_longPathLock);
  m_longPaths.emplace(key, call.result);
  // Trimming erases the first half in key order, not the oldest entries: at 4001 entries, 2000 are
  // erased and 2001 remain.
  if (m_longPaths.size() > kMostLongPathCacheEntries) {
    auto last = m_longPaths.begin();
    std::advance(last, m_longPaths.size() / 2);
    m_longPaths.erase(m_longPaths.begin(), last);
  }
  return call.result;
}

size_t PathTokenResolver::LongPathCacheSize() const {
  std::shared_lock lock(m_longPathLock);
  return m_longPaths.size();
}

PathTokenResolver* TheResolver() { return g_resolver.load(std::memory_order_acquire); }

void SetResolver(PathTokenResolver* resolver) { g_resolver.store(resolver, std::memory_order_release); }

std::u16string CanonicalFallback(std::u16string_view text) {
  if (text.starts_with(u"\\\\?")) {
    return u"3|" + std::u16string(text.substr(3));
  }
  return std::u16string(text);
}

// With no resolver published, canonicalizing falls back to CanonicalFallback and the token is
// ignored.
std::u16string NormalizePathForToken(std::u16string_view path, Os::HANDLE token) {
  if (PathTokenResolver* resolver = TheResolver()) {
    return resolver->ResolveShortAndSharePath(path, token);
  }
  return CanonicalFallback(path);
}

std::u16string ExpandVariables(std::u16string_view user, std::u16string_view text) {
  std::u16string result(text);
  PathTokenResolver* resolver = TheResolver();
  if (resolver == nullptr) {
    return result;
  }
  size_t position = 0;
  while (true) {
    // Pairs are formed from consecutive '%' signs, so in "a%b%c%d%" the pairs are "%b%" and then
    // "%d%".
    const size_t open = result.find(u'%', position);
    const size_t close = open == std::u16string::npos ? open : result.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      return result;
    }
    const std::u16string value =
        resolver->ExpandVariable(user, std::u16string_view(result).substr(open, close - open + 1));
    // An empty answer leaves this pair, and everything after it, unexpanded.
    if (value.empty()) {
      return result;
    }
    result.replace(open, close - open + 1, value);
    // Scanning resumes after the inserted value, so '%' signs inside a value are never expanded
    // again and the loop cannot revisit it.
    position = open + value.size();
  }
}

bool GetProcessTempFolder(std::u16string& folder, Os::HANDLE token, uint64_t processId) {
  folder.clear();
  if (token == nullptr) {
    char16_t buffer[kTempPathUnits] = {};
    const Os::DWORD answer = Os::GetTempPathW(kTempPathUnits, buffer);
    // GetTempPathW answers the length without the terminator on success, or the size needed when
    // the buffer is short; an answer over 261 means the path did not fit.
    if (answer == 0 || answer > kTempPathUnits) {
      return false;
    }
    // The length is capped at 260 units, so the copy never goes past the buffer's last unit.
    folder.assign(buffer, std::min<size_t>(answer, kTempPathUnits - 1));
  } else {
    if (processId != 0) {
      // The block is freed with Pfree whether or not a variable was found. If it cannot be read,
      // the user-environment expansion below is used.
      if (char16_t* block = ReadProcessEnvironmentBlock(processId)) {
        for (std::u16string_view name : {u"%TMP%", u"%TEMP%"}) {
          folder = LookupVariableInBlock(block, name);
          if (!folder.empty()) {
            break;
          }
        }
        Pfree(block);
        if (folder.size() > kTempPathUnits - 1) {
          folder.resize(kTempPathUnits - 1);
        }
      }
    }
    // Reached when no process id was given, when the block could not be read, or when neither
    // variable was set in it.
    if (folder.empty()) {
      for (std::u16string_view name : {u"%TMP%", u"%TEMP%", u"%USERPROFILE%", u"%WINDIR%"}) {
        if (ExpandPathForUser(token, name, folder)) {
          break;
        }
      }
    }
    if (folder.empty()) {
      return false;
    }
  }
  // Cuts at the first NUL, whatever source filled the text.
  const size_t nul = folder.find(u'\0');
  if (nul != std::u16string::npos) {
    folder.resize(nul);
  }
  // Drops one trailing '\': "C:\Temp\" becomes "C:\Temp", and a root such as "C:\" becomes "C:".
  if (!folder.empty() && folder.back() == u'\\') {
    folder.pop_back();
  }
  return true;
}

}  // namespace Vexo::Controller
