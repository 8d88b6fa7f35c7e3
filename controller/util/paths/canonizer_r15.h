// The embedded canonizer: builds canonical path texts itself from the
// folders, variables and machine folders registered per user in its
// PathTokenResolver, which it creates, publishes in the module-wide slot and
// destroys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/path_token_resolver.h"
#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Controller {

struct EmbeddedCanonizerState {
  uint8_t enabled = 1;
  std::u16string processUser;   // the account of this process
  uint32_t perSessionTemp = 0;  // copied from the resolver
};

class CCanonizerR15Embed final : public CCanonizer {
 public:
  // Creates the resolver and registers the folders of this process's own
  // account. Allocation failure throws std::bad_alloc.
  explicit CCanonizerR15Embed(IVexoInterface* host);
  ~CCanonizerR15Embed() override;

  // NormalizePathForToken: local shares to local folders, short names to
  // long names.
  std::u16string Canonicalize(std::u16string_view path, Os::HANDLE token) override;
  // BuildCanonicalPath for the user (or "<unknown>\<unknown>" when empty);
  // an empty path comes back empty. Already canonical texts are not
  // recognised: they go through the steps like any path.
  std::u16string CanonicalizeForProcess(std::u16string_view path, Os::HANDLE token, std::u16string_view user,
                                        uint64_t processKey) override;
  // ExpandVariables for the user; an empty text comes back empty.
  std::u16string Decanonicalize(std::u16string_view user, std::u16string_view text) override;
  Os::HANDLE GetUserToken(std::u16string_view user) override;
  // Cached per user; a newly read list is also appended to the list of
  // "<unknown>\<unknown>".
  std::vector<std::u16string> GetOutlookSecureTempFolders(std::u16string_view user) override;
  uint32_t QueryState() override { return 1; }

  // The canonical text "d|TOKEN|rest", "d|RECYCLED|rest", "d|TEMP|rest" or
  // "d|rest" of a path.
  std::u16string BuildCanonicalPath(std::u16string_view path, Os::HANDLE token, uint64_t processKey,
                                    std::u16string_view user);

  // Registers the user's folders the first time the user is seen and again
  // the first time a token becomes known for the user.
  void BuildUserFolderMap(std::u16string_view user, Os::HANDLE token, uint64_t processKey);

  const EmbeddedCanonizerState& State() const { return m_state; }
  PathTokenResolver& Resolver() const { return *m_resolver; }

 private:
  // BuildUserFolderMap handing back the user's resolver entry.
  const PathTokenResolver::UserPathEntry* EnsureUserFolderMap(std::u16string_view user, Os::HANDLE token,
                                                              uint64_t processKey);
  void AddMachineFolders(std::u16string_view user, Os::HANDLE token);
  bool IsSessionTempProcess(Os::HANDLE token, uint64_t processKey) const;

  CSyncElement m_outlookLock;
  std::map<std::u16string, std::vector<std::u16string>, std::less<>> m_outlookFolders;
  std::unique_ptr<PathTokenResolver> m_resolver;
  EmbeddedCanonizerState m_state;
};

}  // namespace Vexo::Controller
