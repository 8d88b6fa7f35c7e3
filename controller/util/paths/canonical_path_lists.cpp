/*
 * Helpers around the module canonizer. DecanonizePathList turns a list of canonical texts back
 * into paths for the unknown account. MatchesPathSpecList widens each pattern into a folder
 * wildcard, decanonicalizes it for the user and tests the path with PathMatchSpecW.
 * ReverseLookupAddress resolves a numeric address to a host name through Winsock. When no
 * canonizer exists, the texts pass through unchanged. Lock arguments are optional, and a null lock
 * means the work runs unlocked.
 */
#include "controller/util/paths/canonical_path_lists.h"

#include <optional>

#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/path_text.h"
#include "platform/os/network.h"
#include "platform/os/shell_paths.h"

namespace Vexo::Controller {
namespace {

constexpr Os::WORD kSocketsVersion22 = 0x0202;

// The text comes back unchanged when TheCanonizer answers null.
std::u16string DecanonicalizeForUser(std::u16string_view user, std::u16string_view text) {
  CCanonizer* canonizer = TheCanonizer();
  return canonizer != nullptr ? canonizer->Decanonicalize(user, text) : std::u16string(text);
}

}  // namespace

void DecanonizePathList(const std::vector<std::u16string>& source, std::vector<std::u16string>& destination,
                        std::mutex* criticalSection) {
  // An optional guard lets one body serve callers with and without a mutex; the lock is held until
  // the function returns.
  std::optional<std::lock_guard<std::mutex>> guard;
  if (criticalSection != nullptr) {
    guard.emplace(*criticalSection);
  }
  destination.clear();
  for (const std::u16string& text : source) {
    if (!text.empty()) {
      destination.push_back(DecanonicalizeForUser(kUnknownAccount, text));
    }
  }
}

bool MatchesPathSpecList(std::u16string_view path, const std::vector<std::u16string>& patterns, CSyncElement* lock,
                         std::u16string_view user) {
  std::optional<SharedLock> guard;
  if (lock != nullptr) {
    guard.emplace(*lock);
  }
  const std::u16string file(path);
  for (const std::u16string& pattern : patterns) {
    std::u16string folderPattern = ToExtendedLengthPath(pattern);
    // Example: a pattern ending in '*' is left as it is; one ending in '\' gains only '*'; any
    // other pattern, the empty one included, gains "\*", so an empty pattern becomes "\*".
    if (folderPattern.empty() || folderPattern.back() != u'*') {
      if (folderPattern.empty() || folderPattern.back() != u'\\') {
        folderPattern += u'\\';
      }
      folderPattern += u'*';
    }
    const std::u16string decanonicalized = DecanonicalizeForUser(user, folderPattern);
    if (Os::PathMatchSpecW(file.c_str(), decanonicalized.c_str()) != 0) {
      return true;
    }
  }
  return false;
}

bool ReverseLookupAddress(std::u16string_view address, std::u16string& hostName) {
  Os::WSADATA data{};
  // A successful WSAStartup must be paired with the WSACleanup at the end, so every path after
  // this point reaches that call.
  if (Os::WSAStartup(kSocketsVersion22, &data) != 0) {
    return false;
  }
  const std::u16string text(address);
  Os::ADDRINFOW hints{};
  hints.ai_flags = Os::AI_NUMERICHOST;
  Os::ADDRINFOW* result = nullptr;
  bool found = false;
  // AI_NUMERICHOST makes GetAddrInfoW only parse the address and never look up a name; NI_NAMEREQD
  // makes GetNameInfoW fail rather than answer the numeric form when no name is registered.
  if (Os::GetAddrInfoW(text.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
    char16_t name[Os::NI_MAXHOST] = {};
    if (Os::GetNameInfoW(result->ai_addr, static_cast<int>(result->ai_addrlen), name, Os::NI_MAXHOST, nullptr, 0,
                         Os::NI_NAMEREQD) == 0) {
      hostName = name;
      found = true;
    }
    Os::FreeAddrInfoW(result);
  }
  Os::WSACleanup();
  return found;
}

}  // namespace Vexo::Controller
