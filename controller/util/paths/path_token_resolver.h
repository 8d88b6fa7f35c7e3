// PathTokenResolver: what the embedded canonizer knows, per user, of the
// folders behind folder tokens and of environment variables, which UNC paths
// lead back to this machine, and the long forms of 8.3 short paths. One
// exists per loaded controller, made and owned by the embedded canonizer and
// published in a module-wide slot; the newer canonizer has none.
//
// The pseudo-user "<unknown>\<unknown>" has an entry from the start and
// receives every folder and variable registered for any user (the first
// registration of a key wins), so its maps are the union of all users'. It
// never gets a token.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sharded_shared_mutex.h"
#include "controller/util/paths/local_host_names.h"
#include "platform/os/win_types.h"

class IVexoInterface;

namespace Vexo::Controller {

// The long-path cache is trimmed by half when it grows past this.
inline constexpr size_t kMostLongPathCacheEntries = 4000;

class PathTokenResolver {
 public:
  // Reads the process user (through the host's process history when it
  // knows the process), the per-session temp flag, the local host names and
  // the local shares. They are never read again.
  explicit PathTokenResolver(IVexoInterface* host);
  // Closes every user entry's token.
  ~PathTokenResolver();
  PathTokenResolver(const PathTokenResolver&) = delete;
  PathTokenResolver& operator=(const PathTokenResolver&) = delete;

  // True when this call created the user's entry (with a duplicate of the
  // token, or none), or attached a duplicate of the token to an entry that
  // had none; false otherwise. The process user's entry is preloaded with
  // this process's environment when it is created.
  bool EnsureUser(std::u16string_view user, Os::HANDLE token);

  // Registers each ';'-separated folder (normalised for the entry's token,
  // upper-cased) with the token text unless that folder has one already, for
  // the user and then for "<unknown>\<unknown>". After each folder the
  // monitoring rules follow it (CanonizerHooks::RefreshStartupFolderRules).
  void AddFolderToken(std::u16string_view user, std::u16string_view folders, std::u16string_view tokenText);

  // The token text of an upper-cased folder; empty when the user or the
  // folder is unknown.
  std::u16string LookupFolderToken(std::u16string_view user, std::u16string_view upperFolder) const;

  // A user's entry; it lives as long as the resolver.
  struct UserPathEntry;

  // EnsureUser that also hands back the user's entry (null only when the
  // entry could not be made).
  bool EnsureUser(std::u16string_view user, Os::HANDLE token, const UserPathEntry** entry);

  // Looks folders of one path up in an entry's folder map under a single
  // shared hold of the folder-map lock, so that a walk over the folders of
  // a path finds the entry and takes the lock once.
  class FolderMapReader {
   public:
    // Reads nothing (every lookup answers empty) without an entry.
    explicit FolderMapReader(const UserPathEntry* entry);
    ~FolderMapReader();
    FolderMapReader(const FolderMapReader&) = delete;
    FolderMapReader& operator=(const FolderMapReader&) = delete;

    // As LookupFolderToken; the text is viewed in the map (a registered
    // token never changes) and valid as long as the resolver.
    std::u16string_view Lookup(std::u16string_view upperFolder) const;

   private:
    const UserPathEntry* m_entry;
  };

  // The value of a %NAME% text for the user: stored, or expanded in the
  // user's environment (with the entry's token) or in this process's
  // (without), normalised, and stored for the user and for
  // "<unknown>\<unknown>". Empty when the user is unknown or the expansion
  // fails.
  std::u16string ExpandVariable(std::u16string_view user, std::u16string_view name);

  // Stores the value unless the user has one for that %NAME% already, then
  // the same for "<unknown>\<unknown>".
  void SetVariable(std::u16string_view user, std::u16string_view name, std::u16string_view value);

  // The token kept for the user (owned by the resolver); null when the user
  // is unknown or has none.
  Os::HANDLE GetUserToken(std::u16string_view user) const;

  // A local share reached through a local host name becomes its local
  // folder; an 8.3 short component becomes its long name.
  std::u16string ResolveShortAndSharePath(std::u16string_view path, Os::HANDLE token);
  // "\\?\UNC\<local host>\<share>\rest" (or "\??\UNC\...") becomes
  // "\\?\<share's folder>\rest"; anything else comes back unchanged.
  std::u16string ResolveLocalSharePath(std::u16string_view path) const;
  // GetLongPathNameW of the path under the token, cached by the upper-cased
  // short path; empty when the system has no long form.
  std::u16string ResolveLongPath(std::u16string_view path, Os::HANDLE token);

  const std::u16string& ProcessUser() const { return m_processUser; }
  uint32_t PerSessionTempFlag() const { return m_perSessionTemp; }
  const std::vector<std::u16string>& HostNames() const { return m_hostNames; }
  const std::vector<LocalShare>& Shares() const { return m_shares; }
  size_t LongPathCacheSize() const;

 private:
  using UserMap = std::map<std::u16string, std::unique_ptr<UserPathEntry>, std::less<>>;

  UserPathEntry* FindEntry(std::u16string_view user) const;
  void AddFoldersFor(std::u16string_view user, std::u16string_view folders, std::u16string_view tokenText);
  void StoreVariable(std::u16string_view user, const std::u16string& key, std::u16string_view value);
  void PreloadProcessVariables();

  mutable ShardedSharedMutex m_usersLock;
  UserMap m_users;
  // The user entry found last, tried before the map: entries are never
  // removed, re-keyed or replaced while the resolver lives, so a match
  // needs no hold of the users lock.
  mutable std::atomic<const UserMap::value_type*> m_lastUser{nullptr};
  std::u16string m_processUser;
  uint32_t m_perSessionTemp = 0;
  std::vector<std::u16string> m_hostNames;
  std::vector<LocalShare> m_shares;
  mutable ShardedSharedMutex m_longPathLock;
  std::map<std::u16string, std::u16string, std::less<>> m_longPaths;
};

// The module-wide slot: the embedded canonizer's resolver, or null.
PathTokenResolver* TheResolver();
void SetResolver(PathTokenResolver* resolver);

// The embedded canonizer's Canonicalize: ResolveShortAndSharePath with a
// resolver; without one, a text beginning with "\\?" becomes "3|" and the
// text from its fourth character, any other comes back unchanged.
std::u16string NormalizePathForToken(std::u16string_view path, Os::HANDLE token);

// The text "3|" + the text from its fourth character when it begins with
// "\\?" (compared exactly); otherwise the text unchanged. The canonizer's
// answer when nothing better is known.
std::u16string CanonicalFallback(std::u16string_view text);

// The embedded canonizer's Decanonicalize: every %NAME% pair replaced by the
// user's value, left to right; the first one without a value ends the
// replacing. The text unchanged without a resolver.
std::u16string ExpandVariables(std::u16string_view user, std::u16string_view text);

// The temp folder of a process, without its trailing '\': without a token
// the service's own (GetTempPathW); with a token, the process's %TMP% or
// %TEMP% (read from its environment block when the process id is not 0),
// else the first of %TMP%, %TEMP%, %USERPROFILE%, %WINDIR% that expands in
// the token user's environment. False when none is found.
bool GetProcessTempFolder(std::u16string& folder, Os::HANDLE token, uint64_t processId);

}  // namespace Vexo::Controller
