/*
 * Keeps the process's knowledge of which files count as trusted: an MD5 table mixing permanent
 * entries from configuration with one-shot entries added at run time, a SHA-256 table, a set of
 * excluded MD5 hashes, a set of extensions, and per-user path rules (folders, name prefixes, name
 * patterns). The configured rule lists are kept in global form and turned into each registered
 * user's real paths through the canonizer; every user's rules are also copied into the entry of
 * the unknown user. IsTrustedFile combines special path, user rules, extensions and excluded
 * hashes. Reload maps a changed configuration item onto the rebuild it needs, and each collection
 * has its own lock.
 */
#include "controller/util/files/hash_knowledge_cache.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "controller/util/config/feature_switches.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/wildcard_match.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"
#include "platform/os/handles.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// The scope of every item but the two hash lists.
constexpr int32_t kRuleScope = 4;
// The scope the two hash lists are read at.
constexpr int32_t kHashListScope = 0;

// A permanent entry comes from the configured list; a one-shot entry comes from AddMd5Entry and is
// erased by the first FindMd5Entry that hits it.
constexpr uint8_t kPermanentEntry = 0;
constexpr uint8_t kOneShotEntry = 1;

// Set by CreateHashKnowledgeCache and cleared by DestroyHashKnowledgeCache; the static lookups
// read it and answer false or do nothing while it is null.
std::atomic<HashKnowledgeCache*> HashKnowledgeCacheG_instance{nullptr};

bool IsUnknownUser(std::u16string_view user) { return user == kUnknownUserText; }

// A bool item from the manager's cache when it keeps the item, else from the
// store; false when it cannot be read (the caller keeps its value).
bool ReadBoolItem(uint32_t item, bool* value) {
  CConfigMgrPLG* manager = ConfigManagerInstance();
  if (manager == nullptr) return false;
  if (CConfigMgrPLG::IsCached(item) && Succeeded(manager->GetCachedBool(item, value))) return true;
  return Succeeded(GetConfigBool(manager->Store(), kRuleScope, item, value));
}

// A list of texts the same way; a failed read gives an empty list.
std::vector<std::u16string> ReadListItem(uint32_t item) {
  std::vector<std::u16string> list;
  CConfigMgrPLG* manager = ConfigManagerInstance();
  if (manager == nullptr) return list;
  if (CConfigMgrPLG::IsCached(item) && Succeeded(manager->GetCachedStringList(item, &list))) return list;
  // Drops whatever a failed cached read may have put into the list before the store is read.
  list.clear();
  if (Failed(GetConfigStringList(manager->Store(), kRuleScope, item, &list))) list.clear();
  return list;
}

// A hash list straight from the host's store.
bool ReadHashList(uint32_t item, std::vector<std::u16string>* list) {
  CConfigMgrPLG* manager = ConfigManagerInstance();
  if (manager == nullptr || manager->Store() == nullptr) return false;
  return Succeeded(GetConfigStringList(manager->Store(), kHashListScope, item, list));
}

// Accepts digits of either case, so "AB" and "ab" parse alike; anything else gives -1.
int HexDigitValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return -1;
}

// Without "\\?\" or "\??\" (compared as they stand).
std::u16string_view WithoutLongPathPrefix(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\") || path.starts_with(u"\\??\\")) path.remove_prefix(4);
  return path;
}

// Which configuration items feed one kind of user rule: a gate switch and the list itself.
struct RuleListSource {
  HashKnowledgeCache::RuleKind kind;
  uint32_t gateItem;
  uint32_t listItem;
};

// The three rule lists in the order they are read and applied.
constexpr RuleListSource kRuleListSources[] = {
    {HashKnowledgeCache::RuleKind::Folder, kItemUserRulesGate, kItemUserFolderList},
    {HashKnowledgeCache::RuleKind::NamePrefix, kItemUserNamePrefixGate, kItemUserNamePrefixList},
    {HashKnowledgeCache::RuleKind::NamePattern, kItemUserRulesGate, kItemUserNamePatternList},
};

// An unknown kind falls back to the first row, the folder source.
const RuleListSource& SourceOf(HashKnowledgeCache::RuleKind kind) {
  for (const RuleListSource& source : kRuleListSources) {
    if (source.kind == kind) return source;
  }
  return kRuleListSources[0];
}

enum class ReloadAction {
  Md5Table,
  Sha256Table,
  FolderAndPatternRules,
  FolderRules,
  PatternRules,
  PrefixRules,
  ExcludedHashes,
  Extensions
};

struct ReloadRow {
  uint32_t item;
  ReloadAction action;
};

// Maps a changed configuration item onto the rebuild it needs; an item not in the table causes no
// reload. The rules gate rebuilds both folder and pattern rules, since both lists are read through
// it.
constexpr ReloadRow kReloadTable[] = {
    {kItemKnownMd5List, ReloadAction::Md5Table},
    {kItemKnownSha256List, ReloadAction::Sha256Table},
    {kItemUserRulesGate, ReloadAction::FolderAndPatternRules},
    {kItemUserFolderList, ReloadAction::FolderRules},
    {kItemUserNamePatternList, ReloadAction::PatternRules},
    {kItemUserNamePrefixGate, ReloadAction::PrefixRules},
    {kItemUserNamePrefixList, ReloadAction::PrefixRules},
    {kItemExcludedHashSwitch, ReloadAction::ExcludedHashes},
    {kItemExcludedHashesFirst, ReloadAction::ExcludedHashes},
    {kItemExcludedHashesSecond, ReloadAction::ExcludedHashes},
    {kItemExtensionSwitch, ReloadAction::Extensions},
    {kItemExtensionList, ReloadAction::Extensions},
    {kItemExtraExtensionList, ReloadAction::Extensions},
};

}  // namespace

// The text must be exactly twice `size` characters. Traced: "0aFf" with size 2 gives the bytes
// 0x0A and 0xFF; "0g" fails at 'g' and leaves the bytes written so far in `out`.
bool ParseHashText(std::u16string_view text, uint8_t* out, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t index = 0; index < size; ++index) {
    const int high = HexDigitValue(text[index * 2]);
    const int low = HexDigitValue(text[index * 2 + 1]);
    if (high < 0 || low < 0) return false;
    out[index] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// Closes the token duplicated in RegisterUser.
UserRuleEntry::~UserRuleEntry() {
  if (token != nullptr) Os::CloseHandle(token);
}

// The unknown user is registered last and gets no rules filled for itself; it collects every other
// user's rules as they are added.
HashKnowledgeCache::HashKnowledgeCache(CCanonizer* canonizer) : m_canonizer(canonizer) {
  ReloadExcludedHashes();
  ReloadMd5Table();
  ReloadSha256Table();
  ReloadExtensionSet();
  ReadEnabledList(kItemUserRulesGate, kItemUserFolderList, &m_folderList);
  ReadEnabledList(kItemUserRulesGate, kItemUserNamePatternList, &m_namePatternList);
  ReadEnabledList(kItemUserNamePrefixGate, kItemUserNamePrefixList, &m_namePrefixList);
  RegisterUser(kUnknownUserText, nullptr);
}

HashKnowledgeCache::~HashKnowledgeCache() = default;

// Without a canonizer given at construction, the process's shared one is used.
CCanonizer* HashKnowledgeCache::Canonizer() const { return m_canonizer != nullptr ? m_canonizer : TheCanonizer(); }

// --- Hash tables ---

void HashKnowledgeCache::ReloadMd5Table() {
  {
    // The MD5 table is emptied first, so a failed read leaves it empty, one-shot entries included;
    // the SHA-256 reload below keeps its old table when the read fails.
    ExclusiveLock lock(m_hashTableLock);
    m_md5Table.clear();
  }
  std::vector<std::u16string> texts;
  if (!ReadHashList(kItemKnownMd5List, &texts)) return;
  for (const std::u16string& text : texts) {
    std::array<uint8_t, TMD5::kSize> bytes{};
    // Entries of another length or with a character that is not a
    // hexadecimal digit are skipped, so that no made-up hash is trusted.
    if (!ParseHashText(text, bytes.data(), bytes.size())) continue;
    // Taken per entry, so lookups can run between insertions; emplace leaves an entry already
    // present as it is.
    ExclusiveLock lock(m_hashTableLock);
    m_md5Table.emplace(TMD5(bytes), kPermanentEntry);
  }
}

// The new table is built without the lock and swapped in under it, so readers see either the whole
// old table or the whole new one.
void HashKnowledgeCache::ReloadSha256Table() {
  std::vector<std::u16string> texts;
  if (!ReadHashList(kItemKnownSha256List, &texts)) return;
  HashTable table;
  for (const std::u16string& text : texts) {
    std::array<uint8_t, TSHA256::kSize> bytes{};
    if (!ParseHashText(text, bytes.data(), bytes.size())) continue;
    table.emplace(TSHA256(bytes), kPermanentEntry);
  }
  ExclusiveLock lock(m_hashTableLock);
  m_sha256Table.swap(table);
}

void HashKnowledgeCache::ReloadExcludedHashes() {
  // Starts from the last known value, so a failed read of the switch keeps the earlier setting.
  bool enabled = m_excludedHashSwitch.load();
  if (ReadBoolItem(kItemExcludedHashSwitch, &enabled)) m_excludedHashSwitch.store(enabled);
  if (!m_excludedHashSwitch.load()) {
    std::lock_guard lock(m_excludedHashLock);
    m_excludedHashes.clear();
    return;
  }
  CConfigMgrPLG* manager = ConfigManagerInstance();
  Md5Set aside;
  Md5Set second;
  if (manager != nullptr) {
    // The first list is copied without the lock; the second is copied under it and replaces the
    // old set, and the first is then merged in.
    manager->CopyDiscardFilterHashes(kItemExcludedHashesFirst, &aside);
  }
  std::lock_guard lock(m_excludedHashLock);
  if (manager != nullptr) manager->CopyDiscardFilterHashes(kItemExcludedHashesSecond, &second);
  m_excludedHashes.swap(second);
  m_excludedHashes.insert(aside.begin(), aside.end());
}

void HashKnowledgeCache::ReloadExtensionSet() {
  bool enabled = m_extensionSwitch.load();
  if (ReadBoolItem(kItemExtensionSwitch, &enabled)) m_extensionSwitch.store(enabled);
  if (!m_extensionSwitch.load()) {
    std::lock_guard lock(m_extensionLock);
    m_extensions.clear();
    return;
  }
  const std::vector<std::u16string> extra = ReadListItem(kItemExtraExtensionList);
  // The set is the union of both lists; IsTrustedFile looks it up with the text from the last '.'
  // of the path onward.
  const std::vector<std::u16string> main = ReadListItem(kItemExtensionList);
  std::lock_guard lock(m_extensionLock);
  m_extensions.clear();
  m_extensions.insert(main.begin(), main.end());
  m_extensions.insert(extra.begin(), extra.end());
}

// Answers true for either kind of entry; a one-shot entry is erased on this hit, so its hash is
// found only once.
bool HashKnowledgeCache::FindMd5Entry(const uint8_t* md5) {
  const TMD5 key(std::span<const uint8_t, TMD5::kSize>(md5, TMD5::kSize));
  SharedLock lock(m_hashTableLock);
  auto found = m_md5Table.find(key);
  if (found == m_md5Table.end()) return false;
  if (found->second == kOneShotEntry) {
    // Another writer may have run during a non-atomic upgrade: look again.
    if (!lock.Upgrade()) found = m_md5Table.find(key);
    if (found != m_md5Table.end() && found->second == kOneShotEntry) m_md5Table.erase(found);
    lock.Downgrade();
  }
  return true;
}

void HashKnowledgeCache::AddMd5Entry(const uint8_t* md5) {
  const TMD5 key(std::span<const uint8_t, TMD5::kSize>(md5, TMD5::kSize));
  ExclusiveLock lock(m_hashTableLock);
  // A hash already present, permanent or one-shot, is left unchanged.
  m_md5Table.emplace(key, kOneShotEntry);
}

bool HashKnowledgeCache::ContainsSha256Entry(const uint8_t* sha256) {
  const TSHA256 key(std::span<const uint8_t, TSHA256::kSize>(sha256, TSHA256::kSize));
  SharedLock lock(m_hashTableLock);
  return m_sha256Table.count(key) != 0;
}

// A null instance or a null hash answers false; the pointer must reach the full MD5 size.
bool HashKnowledgeCache::FindMd5(const uint8_t* md5) {
  HashKnowledgeCache* cache = TheHashKnowledgeCache();
  return cache != nullptr && md5 != nullptr && cache->FindMd5Entry(md5);
}

void HashKnowledgeCache::AddMd5(const uint8_t* md5) {
  HashKnowledgeCache* cache = TheHashKnowledgeCache();
  if (cache != nullptr && md5 != nullptr) cache->AddMd5Entry(md5);
}

bool HashKnowledgeCache::ContainsSha256(const uint8_t* sha256) {
  HashKnowledgeCache* cache = TheHashKnowledgeCache();
  return cache != nullptr && sha256 != nullptr && cache->ContainsSha256Entry(sha256);
}

bool HashKnowledgeCache::HasMd5Entries() {
  SharedLock lock(m_hashTableLock);
  return !m_md5Table.empty();
}

bool HashKnowledgeCache::HasSha256Entries() {
  SharedLock lock(m_hashTableLock);
  return !m_sha256Table.empty();
}

// --- Users and their rules ---

UserRuleEntry* HashKnowledgeCache::FindUserEntry(std::u16string_view user) {
  // Fast path without the lock: an exact unit-by-unit match against the last entry found, so a
  // name differing only in case goes on to the map lookup.
  if (const UserMap::value_type* last = m_lastUser.load(std::memory_order_acquire);
      last != nullptr && last->first.size() == user.size() &&
      std::memcmp(last->first.data(), user.data(), user.size() * sizeof(char16_t)) == 0) {
    return last->second.get();
  }
  SharedLock lock(m_userLock);
  const auto found = m_users.find(user);
  if (found == m_users.end()) {
    return nullptr;
  }
  // Remembers the element just found for the fast path of the next call.
  m_lastUser.store(&*found, std::memory_order_release);
  return found->second.get();
}

bool HashKnowledgeCache::RegisterUser(std::u16string_view user, Os::HANDLE token) {
  // Checked once without the exclusive lock and again under it, so two callers registering the
  // same user add one entry.
  if (FindUserEntry(user) != nullptr) return false;
  {
    ExclusiveLock lock(m_userLock);
    if (FindUserEntry(user) != nullptr) return false;
    auto entry = std::make_unique<UserRuleEntry>();
    if (token != nullptr) {
      Os::HANDLE duplicate = nullptr;
      // The caller's token is duplicated as an impersonation token and keeps belonging to the
      // caller; if duplication fails the entry is still added, with a null token.
      if (Os::DuplicateTokenEx(token, 0, nullptr, Os::SecurityImpersonation, Os::TokenImpersonation, &duplicate)) {
        entry->token = duplicate;
      }
    }
    m_users.emplace(std::u16string(user), std::move(entry));
  }
  // Rules are filled after the user lock is released, one pass per rule kind; the unknown user
  // gets its rules only through the forwarding in AddUserFolder and AddUserName.
  if (!IsUnknownUser(user)) {
    for (const RuleListSource& source : kRuleListSources) FillUserRules(user, source.kind);
  }
  return true;
}

// Name patterns are the default for any kind not handled above; RuleListLock picks the lock the
// same way.
std::vector<std::u16string>& HashKnowledgeCache::RuleList(RuleKind kind) {
  switch (kind) {
    case RuleKind::Folder:
      return m_folderList;
    case RuleKind::NamePrefix:
      return m_namePrefixList;
    case RuleKind::NamePattern:
      break;
  }
  return m_namePatternList;
}

CSyncElement& HashKnowledgeCache::RuleListLock(RuleKind kind) {
  switch (kind) {
    case RuleKind::Folder:
      return m_folderListLock;
    case RuleKind::NamePrefix:
      return m_namePrefixListLock;
    case RuleKind::NamePattern:
      break;
  }
  return m_namePatternListLock;
}

// Reads the global list under its shared lock and resolves each text into a real path or name for
// this user; any out-of-memory error ends the pass early.
void HashKnowledgeCache::FillUserRules(std::u16string_view user, RuleKind kind) {
  CCanonizer* canonizer = Canonizer();
  if (canonizer == nullptr) return;
  SharedLock lock(RuleListLock(kind));
  try {
    for (const std::u16string& text : RuleList(kind)) {
      if (text.empty()) continue;
      const std::u16string real = canonizer->Decanonicalize(user, text);
      // An empty result or an unresolved variable names no real place.
      if (real.empty() || real.front() == u'%') continue;
      if (kind == RuleKind::Folder) {
        AddUserFolder(user, real);
      } else {
        AddUserName(user, real, kind);
      }
    }
  } catch (const std::exception&) {
    // Out of memory ends this pass; what was added stays.
  }
}

// Traced: "\\?\C:\Users\Bob\Docs\" loses its prefix and trailing '\', becoming "C:\USERS\BOB\DOCS"
// with 4 components; folderDepth rises to 4 only when that folder is new and deeper than any
// before. The same path is then added for the unknown user.
void HashKnowledgeCache::AddUserFolder(std::u16string_view user, std::u16string_view path) {
  if (UserRuleEntry* entry = FindUserEntry(user)) {
    std::u16string folder = ProcessLocale::ToUpper(WithoutLongPathPrefix(path));
    if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    int32_t components = 1;
    for (char16_t unit : folder) {
      if (unit == u'\\') ++components;
    }
    std::lock_guard lock(entry->folderLock);
    if (entry->folders.insert(std::move(folder)).second && components > entry->folderDepth) {
      entry->folderDepth = components;
    }
  }
  if (!IsUnknownUser(user)) AddUserFolder(kUnknownUserText, path);
}

// Duplicates are detected by exact, case-sensitive comparison; each name is also copied to the
// unknown user.
void HashKnowledgeCache::AddUserName(std::u16string_view user, std::u16string_view text, RuleKind kind) {
  if (UserRuleEntry* entry = FindUserEntry(user)) {
    const bool prefix = kind == RuleKind::NamePrefix;
    std::lock_guard lock(prefix ? entry->namePrefixLock : entry->namePatternLock);
    std::vector<std::u16string>& names = prefix ? entry->namePrefixes : entry->namePatterns;
    bool present = false;
    for (const std::u16string& name : names) {
      if (name == text) {
        present = true;
        break;
      }
    }
    if (!present) names.emplace_back(text);
  }
  if (!IsUnknownUser(user)) AddUserName(kUnknownUserText, text, kind);
}

// Rebuilds the global list under its exclusive lock, then empties every user's container of this
// kind and refills it. The unknown user is emptied once up front and skipped in the walk, since
// refilling each other user forwards the rules to it again.
void HashKnowledgeCache::ReloadUserRuleList(RuleKind kind) {
  const RuleListSource& source = SourceOf(kind);
  {
    ExclusiveLock lock(RuleListLock(kind));
    std::vector<std::u16string>& list = RuleList(kind);
    list.clear();
    ReadEnabledList(source.gateItem, source.listItem, &list);
  }
  const auto emptyContainer = [kind](UserRuleEntry& entry) {
    switch (kind) {
      case RuleKind::Folder: {
        std::lock_guard lock(entry.folderLock);
        entry.folders.clear();  // the depth only grows
        return;
      }
      case RuleKind::NamePrefix: {
        std::lock_guard lock(entry.namePrefixLock);
        entry.namePrefixes.clear();
        return;
      }
      case RuleKind::NamePattern: {
        std::lock_guard lock(entry.namePatternLock);
        entry.namePatterns.clear();
        return;
      }
    }
  };
  ExclusiveLock lock(m_userLock);
  try {
    const auto unknown = m_users.find(kUnknownUserText);
    if (unknown != m_users.end()) emptyContainer(*unknown->second);
    for (auto& [user, entry] : m_users) {
      if (ProcessLocale::CompareNoCase(user, kUnknownUserText) == 0) continue;
      emptyContainer(*entry);
      FillUserRules(user, kind);
    }
  } catch (const std::exception&) {
    // Out of memory ends the walk; the lock is released on the way out.
  }
}

namespace {

// Each container is looked at under its own shared lock, never more than one at a time.
bool HasAnyRule(UserRuleEntry& entry) {
  {
    std::shared_lock lock(entry.namePrefixLock);
    if (!entry.namePrefixes.empty()) return true;
  }
  {
    std::shared_lock lock(entry.namePatternLock);
    if (!entry.namePatterns.empty()) return true;
  }
  std::shared_lock lock(entry.folderLock);
  return !entry.folders.empty();
}

}  // namespace

bool HashKnowledgeCache::HasUserPathRules(std::u16string_view user) {
  UserRuleEntry* entry = FindUserEntry(user);
  return entry != nullptr && HasAnyRule(*entry);
}

// Checks, in order, name prefixes and name patterns against the last component of the canonical
// path, then folder rules against the path's leading parts.
bool HashKnowledgeCache::MatchUserPathRule(std::u16string_view user, std::u16string_view path) {
  UserRuleEntry* entry = FindUserEntry(user);
  // A user without rules matches nothing: the canonical form is not made.
  if (entry == nullptr || !HasAnyRule(*entry)) return false;
  CCanonizer* canonizer = Canonizer();
  const std::u16string canonical =
      canonizer != nullptr ? canonizer->Canonicalize(path, entry->token) : std::u16string(path);
  const size_t lastSlash = canonical.rfind(u'\\');
  const std::u16string name = lastSlash == std::u16string::npos ? canonical : canonical.substr(lastSlash + 1);
  const auto startsWithNoCase = [&name](const std::u16string& prefix) {
    return name.size() >= prefix.size() &&
           ProcessLocale::CompareNoCase(std::u16string_view(name).substr(0, prefix.size()), prefix) == 0;
  };

  {
    std::shared_lock lock(entry->namePrefixLock);
    for (const std::u16string& prefix : entry->namePrefixes) {
      if (startsWithNoCase(prefix)) return true;
    }
  }
  {
    std::shared_lock lock(entry->namePatternLock);
    for (const std::u16string& pattern : entry->namePatterns) {
      // A pattern matches either as a wildcard or, without regard to case, as a plain prefix of
      // the name.
      if (WildcardMatchW(name.c_str(), pattern.c_str(), true) != nullptr || startsWithNoCase(pattern)) return true;
    }
  }

  // Folders are kept upper-cased, so the prefixes of the path are looked up
  // upper-cased too.
  const std::u16string folderPath = ProcessLocale::ToUpper(WithoutLongPathPrefix(canonical));
  // Traced with folderDepth 4 and "C:\USERS\BOB\DOCS\A.TXT": the prefixes "C:", "C:\USERS",
  // "C:\USERS\BOB" miss, then "C:\USERS\BOB\DOCS" hits; once four prefixes are tried, only the
  // whole path is looked up. A leading '\' looks up only the whole path, and a trailing '\' after
  // a miss answers false.
  if (folderPath.empty()) return false;
  std::shared_lock lock(entry->folderLock);
  const auto contains = [entry](std::u16string_view text) { return entry->folders.count(std::u16string(text)) != 0; };
  int32_t tried = 0;
  size_t from = 0;
  for (;;) {
    const size_t slash = folderPath.find(u'\\', from);
    if (slash == std::u16string::npos || slash == 0 || tried >= entry->folderDepth) {
      return contains(folderPath);
    }
    if (contains(std::u16string_view(folderPath).substr(0, slash))) return true;
    ++tried;
    if (slash + 1 == folderPath.size()) return false;
    from = slash + 1;
  }
}

// --- Trust decision ---

bool HashKnowledgeCache::IsTrustedFile(const TrustQuery& query) {
  const std::u16string& path = query.path;
  // The special path matches without regard to case and needs no other rule.
  if (!m_specialPath.empty() && ProcessLocale::CompareNoCase(path, m_specialPath) == 0) return true;
  if (MatchUserPathRule(query.user, path)) return true;

  const size_t dot = path.rfind(u'.');
  // With no '.' the whole path is looked up as the extension.
  const std::u16string extension = dot == std::u16string::npos ? path : path.substr(dot);
  bool listedExtension = false;
  {
    std::shared_lock lock(m_extensionLock);
    listedExtension = m_extensions.count(extension) != 0;
  }
  // Without a hash check only the extension decides; a listed extension answers true without any
  // hash work.
  if (!query.checkHash || listedExtension) return listedExtension;
  if (!m_excludedHashSwitch.load()) return false;

  std::array<uint8_t, TMD5::kSize> md5 = query.md5;
  const auto allZero = [&md5] {
    for (uint8_t byte : md5) {
      if (byte != 0) return false;
    }
    return true;
  };
  // An all-zero MD5 means none was given; it is computed through the query's callback, and a
  // missing or failing callback answers false.
  if (allZero() && !path.empty()) {
    if (!query.computeMd5 || !query.computeMd5(path, query.token, md5.data())) return false;
  }
  if (allZero()) return false;
  std::shared_lock lock(m_excludedHashLock);
  // True only when the file's MD5 is in the excluded-hash set.
  return m_excludedHashes.count(TMD5(md5)) != 0;
}

// The stored path is compared by IsTrustedFile; an empty path disables that check.
void HashKnowledgeCache::SetSpecialPath(std::u16string path) { m_specialPath = std::move(path); }

void HashKnowledgeCache::Reload(uint32_t item) {
  // Only the first row naming the item is acted on.
  for (const ReloadRow& row : kReloadTable) {
    if (row.item != item) continue;
    switch (row.action) {
      case ReloadAction::Md5Table:
        ReloadMd5Table();
        break;
      case ReloadAction::Sha256Table:
        ReloadSha256Table();
        break;
      case ReloadAction::FolderAndPatternRules:
        ReloadUserRuleList(RuleKind::Folder);
        ReloadUserRuleList(RuleKind::NamePattern);
        break;
      case ReloadAction::FolderRules:
        ReloadUserRuleList(RuleKind::Folder);
        break;
      case ReloadAction::PatternRules:
        ReloadUserRuleList(RuleKind::NamePattern);
        break;
      case ReloadAction::PrefixRules:
        ReloadUserRuleList(RuleKind::NamePrefix);
        break;
      case ReloadAction::ExcludedHashes:
        ReloadExcludedHashes();
        break;
      case ReloadAction::Extensions:
        ReloadExtensionSet();
        break;
    }
    return;
  }
}

// --- The process's instance ---

HashKnowledgeCache* CreateHashKnowledgeCache() {
  // Any earlier instance is destroyed before the new one is published.
  DestroyHashKnowledgeCache();
  auto* cache = new HashKnowledgeCache();
  HashKnowledgeCacheG_instance.store(cache, std::memory_order_release);
  return cache;
}

// The exchange hands the pointer to one caller only, so only that caller deletes it.
void DestroyHashKnowledgeCache() { delete HashKnowledgeCacheG_instance.exchange(nullptr, std::memory_order_acq_rel); }

HashKnowledgeCache* TheHashKnowledgeCache() { return HashKnowledgeCacheG_instance.load(std::memory_order_acquire); }

}  // namespace Vexo::Controller
