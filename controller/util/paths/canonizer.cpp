/*
 * Implements the engine-forwarding canonizer and the module-wide slot that holds one. Each text
 * request copies its views into null-terminated strings, takes its own counted reference to the
 * engine under the lock and calls it. It then adopts the returned text object and answers
 * CanonicalFallback of the input when the answer is empty or no engine is bound. Because callers
 * hold their own reference, BindEngine can swap the engine while other calls are running.
 * CreateCanonizer picks the generation and publishes it atomically; DestroyCanonizer takes it out
 * and deletes it.
 */
#include "controller/util/paths/canonizer.h"

#include <atomic>

#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer_hooks.h"
#include "controller/util/paths/canonizer_r15.h"
#include "controller/util/paths/path_token_resolver.h"
#include "controller/util/text/text_list.h"
#include "controller/util/time/version_flag_cache.h"

namespace Vexo::Controller {
namespace {

// The slot is stored with release and read with acquire, so a thread that sees the pointer also
// sees the fully constructed canonizer.
std::atomic<CCanonizer*> g_canonizer{nullptr};

// The text of an engine answer, the object released; empty for null.
std::u16string TakeText(CanonizerText* answer) {
  if (answer == nullptr) {
    return {};
  }
  // Adopt takes over the reference returned with the answer, so the text object is released when
  // held goes out of scope after the copy.
  VexoPtr<CanonizerText> held = VexoPtr<CanonizerText>::Adopt(answer);
  const char16_t* text = held->GetText();
  return text != nullptr ? std::u16string(text) : std::u16string();
}

// The engine's text, or the input's fallback when there is none.
std::u16string OrFallback(std::u16string answer, std::u16string_view input) {
  return answer.empty() ? CanonicalFallback(input) : answer;
}

bool IsCanonicalText(std::u16string_view text) {
  // Example: "3|TEMP|\a" counts as canonical, because it is a digit followed by '|'; "C:\a" does
  // not.
  return text.size() >= 2 && text[0] >= u'0' && text[0] <= u'9' && text[1] == u'|';
}

}  // namespace

CCanonizer::CCanonizer(IVexoInterface* host) : m_host(host) {}

CCanonizer::~CCanonizer() {
  // The engine is dropped under the same lock that Engine and BindEngine take.
  std::lock_guard lock(m_engineLock);
  m_engine = nullptr;
}

void CCanonizer::BindEngine() {
  // QueryInterface runs outside the lock, and only the swap is locked. A refused query, or no
  // host, leaves engine null and so unbinds any engine held before.
  VexoPtr<PathCanonizer> engine;
  if (m_host != nullptr) {
    void* out = nullptr;
    if (m_host->QueryInterface(PathCanonizer::kIid, &out) == VEXO_OK && out != nullptr) {
      engine = VexoPtr<PathCanonizer>::Adopt(static_cast<PathCanonizer*>(out));
    }
  }
  std::lock_guard lock(m_engineLock);
  m_engine = std::move(engine);
}

VexoPtr<PathCanonizer> CCanonizer::Engine() const {
  std::lock_guard lock(m_engineLock);
  return m_engine;
}

std::u16string CCanonizer::Canonicalize(std::u16string_view path, Os::HANDLE token) {
  const std::u16string text(path);
  std::u16string answer;
  if (VexoPtr<PathCanonizer> engine = Engine()) {
    answer = TakeText(engine->Canonicalize(text.c_str(), token));
  }
  return OrFallback(std::move(answer), path);
}

std::u16string CCanonizer::CanonicalizeForProcess(std::u16string_view path, Os::HANDLE token, std::u16string_view user,
                                                  uint64_t processKey) {
  // Empty paths and texts that are already canonical come back unchanged, and they reach neither
  // the hooks nor the engine.
  if (path.empty() || IsCanonicalText(path)) {
    return std::u16string(path);
  }
  // The user is registered with the hooks before the engine is asked; an empty user is registered
  // as the unknown account.
  TheCanonizerHooks().RegisterHashKnowledgeUser(user.empty() ? kUnknownAccount : user, token);
  const std::u16string text(path);
  const std::u16string userText(user);
  std::u16string answer;
  if (VexoPtr<PathCanonizer> engine = Engine()) {
    // The 64-bit process key reaches the engine as two 32-bit halves, low half first:
    // 0x0000000500000010 gives 0x10 and then 0x5.
    answer = TakeText(engine->CanonicalizeForProcess(text.c_str(), token, userText.c_str(),
                                                     static_cast<uint32_t>(processKey),
                                                     static_cast<uint32_t>(processKey >> 32)));
  }
  return OrFallback(std::move(answer), path);
}

std::u16string CCanonizer::Decanonicalize(std::u16string_view user, std::u16string_view text) {
  const std::u16string userText(user);
  const std::u16string input(text);
  std::u16string answer;
  if (VexoPtr<PathCanonizer> engine = Engine()) {
    answer = TakeText(engine->Decanonicalize(userText.c_str(), input.c_str()));
  }
  return OrFallback(std::move(answer), text);
}

Os::HANDLE CCanonizer::GetUserToken(std::u16string_view user) {
  const std::u16string userText(user);
  VexoPtr<PathCanonizer> engine = Engine();
  return engine ? engine->GetUserToken(userText.c_str()) : nullptr;
}

std::vector<std::u16string> CCanonizer::GetOutlookSecureTempFolders(std::u16string_view user) {
  const std::u16string userText(user);
  VexoPtr<PathCanonizer> engine = Engine();
  if (!engine) {
    return {};
  }
  // The engine answers every folder in one '|'-separated text, which SplitW turns into a list; no
  // engine gives an empty list.
  return SplitW(TakeText(engine->GetOutlookSecureTempFolders(userText.c_str())), u"|", false);
}

uint32_t CCanonizer::QueryState() {
  VexoPtr<PathCanonizer> engine = Engine();
  return engine ? engine->QueryState() : 0;
}

CCanonizer* TheCanonizer() { return g_canonizer.load(std::memory_order_acquire); }

CCanonizer* CreateCanonizer(IVexoInterface* host, IConfigurable* configuration) {
  DestroyCanonizer();
  CCanonizer* canonizer = nullptr;
  // A null configuration always gives the embedded generation; the engine-forwarding class needs
  // both a configuration and a true version flag.
  if (configuration != nullptr && VersionFlagCache::Get(configuration)) {
    canonizer = new CCanonizer(host);
  } else {
    canonizer = new CCanonizerR15Embed(host);
  }
  // DestroyCanonizer has already emptied the slot, so TheCanonizer answers null until this store.
  g_canonizer.store(canonizer, std::memory_order_release);
  return canonizer;
}

// The exchange takes the pointer out of the slot before it is deleted, so a second call finds null
// and deletes nothing.
void DestroyCanonizer() { delete g_canonizer.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace Vexo::Controller
