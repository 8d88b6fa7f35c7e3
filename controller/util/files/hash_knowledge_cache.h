// HashKnowledgeCache: the controller's process-wide memory of what it already
// trusts, built from configuration items. It answers whether an MD5 or a
// SHA-256 is known, whether a path falls under a user's folder, file-name
// prefix or file-name pattern rule, and whether an operation's file is
// trusted as a whole (special path, user rules, extension set, excluded
// hashes). The analysis may also remember one MD5 for a single later lookup.
//
// One instance exists while the controller lives (CreateHashKnowledgeCache /
// DestroyHashKnowledgeCache). The configuration manager forwards item changes
// to Reload; the canonizer registers every user context it meets.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/sharded_shared_mutex.h"
#include "framework/hash_value.h"
#include "platform/maker/kvlalloc/sync_element.h"
#include "platform/os/win_types.h"

namespace Vexo::Controller {

class CCanonizer;

// Items read by the cache.
inline constexpr uint32_t kItemKnownMd5List = 0x01012016;
inline constexpr uint32_t kItemKnownSha256List = 0x01012051;
inline constexpr uint32_t kItemUserRulesGate = 0x03034001;
inline constexpr uint32_t kItemUserFolderList = 0x03034002;
inline constexpr uint32_t kItemUserNamePatternList = 0x03034005;
inline constexpr uint32_t kItemUserNamePrefixGate = 0x0306F001;
inline constexpr uint32_t kItemUserNamePrefixList = 0x0306F002;
inline constexpr uint32_t kItemExcludedHashSwitch = 0x0303E001;
inline constexpr uint32_t kItemExcludedHashesFirst = 0x0303E002;
inline constexpr uint32_t kItemExcludedHashesSecond = 0x0303E003;
inline constexpr uint32_t kItemExtensionSwitch = 0x03038001;
inline constexpr uint32_t kItemExtensionList = 0x03038002;
inline constexpr uint32_t kItemExtraExtensionList = 0x0400904C;

// The default user: it holds the union of every user's rules.
inline constexpr char16_t kUnknownUserText[] = u"<unknown>\\<unknown>";

// The rules kept for one user text.
struct UserRuleEntry {
  UserRuleEntry() = default;
  ~UserRuleEntry();
  UserRuleEntry(const UserRuleEntry&) = delete;
  UserRuleEntry& operator=(const UserRuleEntry&) = delete;

  // Upper-cased real folders without "\\?\" or "\??\" and one trailing
  // backslash.
  std::unordered_set<std::u16string> folders;
  ShardedSharedMutex folderLock;
  std::vector<std::u16string> namePrefixes;
  ShardedSharedMutex namePrefixLock;
  std::vector<std::u16string> namePatterns;
  ShardedSharedMutex namePatternLock;
  // Largest component count of any folder ever added; never shrinks.
  int32_t folderDepth = 0;
  // Impersonation duplicate of the registration token, closed with the
  // entry; null when none was given or the duplication failed.
  Os::HANDLE token = nullptr;
};

// What the trust decision needs of an operation: its file's MD5 (all zero
// when not computed yet), the token and path to test, the user text
// (domain\user) of the operation, and how to compute a file's MD5 when it is
// needed (answers false when the hash could not be computed).
struct TrustQuery {
  std::array<uint8_t, 16> md5{};
  Os::HANDLE token = nullptr;
  std::u16string path;
  std::u16string user;
  bool checkHash = false;
  std::function<bool(std::u16string_view path, Os::HANDLE token, uint8_t* md5)> computeMd5;
};

class HashKnowledgeCache {
 public:
  enum class RuleKind { Folder, NamePrefix, NamePattern };

  // Reads every table and list, then registers the default user. Paths are
  // canonized and rules decanonicalized by `canonizer` (null: the module's
  // canonizer at each use).
  explicit HashKnowledgeCache(CCanonizer* canonizer = nullptr);
  ~HashKnowledgeCache();
  HashKnowledgeCache(const HashKnowledgeCache&) = delete;
  HashKnowledgeCache& operator=(const HashKnowledgeCache&) = delete;

  // Through the process's instance: false (or nothing) without one. An MD5
  // added by AddMd5 is found once, then forgotten; configured hashes are
  // found every time, and adding one keeps it permanent.
  static bool FindMd5(const uint8_t* md5);
  static void AddMd5(const uint8_t* md5);
  static bool ContainsSha256(const uint8_t* sha256);
  // Whether the MD5 table (configured and one-shot hashes) and the SHA-256
  // table hold anything.
  bool HasMd5Entries();
  bool HasSha256Entries();

  // Creates the user's entry (with a duplicate of the token when given) and
  // fills its rules from the lists; false when the user already had one.
  bool RegisterUser(std::u16string_view user, Os::HANDLE token);
  // The entry of exactly that user text, or null. Entries live as long as
  // the cache.
  UserRuleEntry* FindUserEntry(std::u16string_view user);
  // Whether the canonical form of `path` for the user falls under one of
  // the user's name-prefix, name-pattern or folder rules.
  bool MatchUserPathRule(std::u16string_view user, std::u16string_view path);
  // Whether the user has an entry with any such rule: without one no path
  // of the user matches, and its canonical form need not be made.
  bool HasUserPathRules(std::u16string_view user);

  // The trust decision over what an operation gives (the operation's side
  // is read by the controller core).
  bool IsTrustedFile(const TrustQuery& query);

  // Re-reads what the changed item feeds; other items are ignored.
  void Reload(uint32_t item);

  // The extended-length path of the one executable trusted by its path
  // alone; empty (the default) for none.
  void SetSpecialPath(std::u16string path);

 private:
  using HashTable = std::map<THash, uint8_t, LessHash>;

  bool FindMd5Entry(const uint8_t* md5);
  void AddMd5Entry(const uint8_t* md5);
  bool ContainsSha256Entry(const uint8_t* sha256);

  void ReloadMd5Table();
  void ReloadSha256Table();
  void ReloadExcludedHashes();
  void ReloadExtensionSet();
  void ReloadUserRuleList(RuleKind kind);
  void FillUserRules(std::u16string_view user, RuleKind kind);
  void AddUserFolder(std::u16string_view user, std::u16string_view path);
  void AddUserName(std::u16string_view user, std::u16string_view text, RuleKind kind);
  std::vector<std::u16string>& RuleList(RuleKind kind);
  CSyncElement& RuleListLock(RuleKind kind);

  CCanonizer* Canonizer() const;

  // Hashes a user text and a view of one alike, so that a user is found
  // without a copy of its text.
  struct UserTextHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
  };

  using UserMap = std::unordered_map<std::u16string, std::unique_ptr<UserRuleEntry>, UserTextHash, std::equal_to<>>;

  CCanonizer* const m_canonizer;
  UserMap m_users;
  CSyncElement m_userLock;
  // The user entry found last, tried before the map: entries are never
  // removed or replaced while the cache lives, so a match needs no hold of
  // the user table lock.
  std::atomic<const UserMap::value_type*> m_lastUser{nullptr};
  std::vector<std::u16string> m_folderList;
  CSyncElement m_folderListLock;
  std::vector<std::u16string> m_namePatternList;
  CSyncElement m_namePatternListLock;
  std::vector<std::u16string> m_namePrefixList;
  CSyncElement m_namePrefixListLock;
  Md5Set m_excludedHashes;
  ShardedSharedMutex m_excludedHashLock;
  HashTable m_sha256Table;
  HashTable m_md5Table;
  CSyncElement m_hashTableLock;  // both hash tables
  std::set<std::u16string> m_extensions;
  ShardedSharedMutex m_extensionLock;
  std::atomic<bool> m_extensionSwitch{false};
  std::atomic<bool> m_excludedHashSwitch{false};
  std::u16string m_specialPath;  // set before the cache is shared
};

// The process's instance: created with the controller, destroyed with it.
// Creating again replaces (and destroys) an earlier instance.
HashKnowledgeCache* CreateHashKnowledgeCache();
void DestroyHashKnowledgeCache();
HashKnowledgeCache* TheHashKnowledgeCache();

// Parses exactly 2*size hexadecimal digits (either case) into `out`; false
// for any other character, leaving `out` undefined.
bool ParseHashText(std::u16string_view text, uint8_t* out, size_t size);

}  // namespace Vexo::Controller
