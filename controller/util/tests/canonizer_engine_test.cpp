// The engine-forwarding canonizer against the host's canonizer engine: the
// engine's operations with exact arguments, in order; every answer object
// released; the fallbacks without an engine or an answer; and the choice of
// generation when the module's canonizer is made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canonizer_test_support.h"
#include "config_manager_scope.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/canonizer_r15.h"
#include "controller/util/config/agent_version.h"
#include "controller/util/paths/path_token_resolver.h"
#include "controller/util/time/version_flag_cache.h"
#include "host/canonizer_engine.h"
#include "host/host_interface.h"

namespace UtilTest {
namespace {

using Vexo::Controller::CCanonizer;
using Vexo::Host::CanonizerEngine;
using Vexo::Host::CanonizerEngineCall;
using Vexo::Host::HostInterface;

// Turns a number into a handle that is never opened; the engine logs tokens as numbers, so
// `calls[n].token` is checked against the same value (0x10, 0x20).
Vexo::Os::HANDLE FakeToken(uintptr_t value) { return reinterpret_cast<Vexo::Os::HANDLE>(value); }

// A host answering the engine's id, and the engine it answers.
class CanonizerEngineTest : public ::testing::Test {
 protected:
  // Members start in declaration order, so `m_log` exists before `Create(m_log)` reads it; the
  // engine and the test share the log through it.
  CanonizerEngineTest()
      : m_log(std::make_shared<Vexo::Host::CallLog>()),
        m_engine(CanonizerEngine::Create(m_log)),
        m_host(HostInterface::Create()) {
    // Registered under the id a canonizer's `BindEngine` asks the host for, so binding in the
    // tests below finds this engine.
    m_host->Install(PathCanonizer::kIid, m_engine.get());
  }

  std::shared_ptr<Vexo::Host::CallLog> m_log;
  VexoPtr<CanonizerEngine> m_engine;
  VexoPtr<HostInterface> m_host;
};

// Answers are staged first; each operation must then reach its own engine operation once, in the
// order called.
TEST_F(CanonizerEngineTest, EachOperationCallsItsEngineOperationWithExactArguments) {
  CCanonizer canonizer(m_host.get());
  // Without binding, every operation below would take the fallbacks instead.
  canonizer.BindEngine();
  m_engine->AnswerPath(u"C:\\Windows\\a.exe", u"3|WINDOWS|\\a.exe");
  m_engine->AnswerText(u"3|WINDOWS|\\a.exe", u"C:\\Windows\\a.exe");
  m_engine->SetUserToken(u"PC\\alice", FakeToken(0x1234));
  // The engine answers with one text, and the canonizer returns it as the two folders in
  // `folders`.
  m_engine->SetOutlookFolders(u"PC\\alice", u"C:\\o1\\||C:\\o2\\|");
  m_engine->SetState(7);

  EXPECT_EQ(canonizer.Canonicalize(u"C:\\Windows\\a.exe", FakeToken(0x10)), u"3|WINDOWS|\\a.exe");
  // The 64-bit process key 0x0000000A00000BB8 is passed as two halves: low 0xBB8 (3000) and high
  // 0xA (10).
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Windows\\a.exe", FakeToken(0x20), u"PC\\alice",
                                             0x0000000A00000BB8ull),
            u"3|WINDOWS|\\a.exe");
  EXPECT_EQ(canonizer.Decanonicalize(u"PC\\alice", u"3|WINDOWS|\\a.exe"), u"C:\\Windows\\a.exe");
  EXPECT_EQ(canonizer.GetUserToken(u"PC\\alice"), FakeToken(0x1234));
  const std::vector<std::u16string> folders = {u"C:\\o1\\", u"C:\\o2\\"};
  EXPECT_EQ(canonizer.GetOutlookSecureTempFolders(u"PC\\alice"), folders);
  EXPECT_EQ(canonizer.QueryState(), 7u);

  const std::vector<CanonizerEngineCall> calls = m_engine->Calls();
  // Six operations give six calls; the staging calls above are not in the log.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].operation, "Canonicalize");
  EXPECT_EQ(calls[0].path, u"C:\\Windows\\a.exe");
  EXPECT_EQ(calls[0].token, 0x10u);
  EXPECT_EQ(calls[1].operation, "CanonicalizeForProcess");
  EXPECT_EQ(calls[1].path, u"C:\\Windows\\a.exe");
  EXPECT_EQ(calls[1].token, 0x20u);
  EXPECT_EQ(calls[1].user, u"PC\\alice");
  EXPECT_EQ(calls[1].processKeyLow, 0xBB8u);  // low half first: the process id
  EXPECT_EQ(calls[1].processKeyHigh, 0xAu);
  EXPECT_EQ(calls[2].operation, "Decanonicalize");
  EXPECT_EQ(calls[2].user, u"PC\\alice");
  EXPECT_EQ(calls[2].path, u"3|WINDOWS|\\a.exe");
  EXPECT_EQ(calls[3].operation, "GetUserToken");
  EXPECT_EQ(calls[3].user, u"PC\\alice");
  EXPECT_EQ(calls[4].operation, "GetOutlookSecureTempFolders");
  EXPECT_EQ(calls[5].operation, "QueryState");
  // Every text object handed out was released.
  EXPECT_EQ(m_engine->LiveTexts(), 0);
}

// Empty input and text already in canonical form (`3|...`) come back as given, before any engine
// call or hook.
TEST_F(CanonizerEngineTest, EmptyOrCanonicalTextsDoNotReachTheEngine) {
  // Records the users and tokens the canonizer tells to the layers above.
  RecordingCanonizerHooks hooks;
  CCanonizer canonizer(m_host.get());
  canonizer.BindEngine();
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"", nullptr, u"PC\\alice", 1), u"");
  EXPECT_EQ(canonizer.CanonicalizeForProcess(u"3|WINDOWS|\\a.exe", nullptr, u"PC\\alice", 1), u"3|WINDOWS|\\a.exe");
  EXPECT_TRUE(m_engine->Calls().empty());
  EXPECT_TRUE(hooks.registeredUsers.empty());
  // An empty user is told to the hash knowledge cache as the unknown user,
  // but passed to the engine as given.
  canonizer.CanonicalizeForProcess(u"C:\\a.exe", FakeToken(0x30), u"", 4);
  // One registration only: the call with a real path.
  ASSERT_EQ(hooks.registeredUsers.size(), 1u);
  EXPECT_EQ(hooks.registeredUsers[0], u"<unknown>\\<unknown>");
  EXPECT_EQ(hooks.registeredTokens[0], FakeToken(0x30));
  ASSERT_EQ(m_engine->Calls().size(), 1u);
  EXPECT_EQ(m_engine->Calls()[0].user, u"");
}

// With no engine bound, or with a null or empty answer, the canonizer works the answer out from
// the input itself.
TEST_F(CanonizerEngineTest, FallbacksWithoutAnEngineOrAnAnswer) {
  struct Case {
    const char16_t* input;
    const char16_t* fallback;
  };
  // Only a leading `\\?` is replaced by `3|`, and what follows is kept: `\\?\C:\a.txt` gives
  // `3|\C:\a.txt`, and `\\?` alone gives `3|`.
  const Case cases[] = {
      {u"\\\\?\\C:\\a.txt", u"3|\\C:\\a.txt"},
      {u"C:\\a.txt", u"C:\\a.txt"},
      {u"\\??\\C:\\a.txt", u"\\??\\C:\\a.txt"},  // only "\\?" exactly
      {u"\\\\?", u"3|"},
  };
  CCanonizer unbound(m_host.get());  // no engine until the service-initialisation end
  for (const Case& c : cases) {
    EXPECT_EQ(unbound.Canonicalize(c.input, nullptr), c.fallback);
    EXPECT_EQ(unbound.CanonicalizeForProcess(c.input, nullptr, u"PC\\alice", 5), c.fallback);
    EXPECT_EQ(unbound.Decanonicalize(u"PC\\alice", c.input), c.fallback);
  }
  // With no engine, there is no token, no folders and a state of 0.
  EXPECT_EQ(unbound.GetUserToken(u"PC\\alice"), nullptr);
  EXPECT_TRUE(unbound.GetOutlookSecureTempFolders(u"PC\\alice").empty());
  EXPECT_EQ(unbound.QueryState(), 0u);
  EXPECT_TRUE(m_engine->Calls().empty());

  CCanonizer bound(m_host.get());
  bound.BindEngine();
  // `std::nullopt` stages a null answer, unlike the empty text staged for `C:\b.txt`; both lead to
  // the fallback.
  m_engine->AnswerPath(u"\\\\?\\C:\\a.txt", std::nullopt);  // null answer
  m_engine->AnswerPath(u"C:\\b.txt", u"");                  // empty text
  m_engine->AnswerText(u"\\\\?\\C:\\a.txt", std::nullopt);
  EXPECT_EQ(bound.Canonicalize(u"\\\\?\\C:\\a.txt", nullptr), u"3|\\C:\\a.txt");
  EXPECT_EQ(bound.CanonicalizeForProcess(u"C:\\b.txt", nullptr, u"", 0), u"C:\\b.txt");
  EXPECT_EQ(bound.Decanonicalize(u"", u"\\\\?\\C:\\a.txt"), u"3|\\C:\\a.txt");
  EXPECT_TRUE(bound.GetOutlookSecureTempFolders(u"PC\\bob").empty());
  // Text objects of answers that were thrown away are released too.
  EXPECT_EQ(m_engine->LiveTexts(), 0);
}

// The reference count shows how many engine references the canonizer holds at each step.
TEST_F(CanonizerEngineTest, BindingAsksTheHostOnceAndHoldsOneReference) {
  CCanonizer canonizer(m_host.get());
  const uint32_t before = m_engine->RefCountForTesting();
  canonizer.BindEngine();
  EXPECT_EQ(m_engine->RefCountForTesting(), before + 1);
  canonizer.BindEngine();  // the engine held is released first
  EXPECT_EQ(m_engine->RefCountForTesting(), before + 1);
  m_host->Withdraw(PathCanonizer::kIid);  // the host lets go of its own reference
  const uint32_t withdrawn = m_engine->RefCountForTesting();
  // After the host withdraws, rebinding drops the old reference and finds nothing, so the count
  // falls by one and no engine is held.
  canonizer.BindEngine();
  EXPECT_EQ(m_engine->RefCountForTesting(), withdrawn - 1);
  EXPECT_FALSE(canonizer.Engine());

  // With no host, there is nobody to ask, so no engine is bound.
  CCanonizer hostless(nullptr);
  hostless.BindEngine();
  EXPECT_FALSE(hostless.Engine());
}

// The embedded generation binds and holds the engine but answers from the staged machine itself;
// leaving scope gives the reference back.
TEST_F(CanonizerEngineTest, TheEmbeddedGenerationOnlyReleasesTheEngine) {
  auto machine = CanonizerMachine().Install();
  const uint32_t before = m_engine->RefCountForTesting();
  {
    Vexo::Controller::CCanonizerR15Embed canonizer(m_host.get());
    canonizer.BindEngine();
    EXPECT_EQ(m_engine->RefCountForTesting(), before + 1);
    EXPECT_EQ(canonizer.CanonicalizeForProcess(u"C:\\Windows\\explorer.exe", nullptr, u"", 0),
              u"3|WINDOWS|\\explorer.exe");
    // The state comes from the embedded canonizer, not from the engine (no engine state was staged
    // and no call is logged).
    EXPECT_EQ(canonizer.QueryState(), 1u);
  }
  EXPECT_TRUE(m_engine->Calls().empty());
  EXPECT_EQ(m_engine->RefCountForTesting(), before);
}

// In the cases shown, versions 03.20.00.0000 and 03.21.01.0001 choose the engine generation;
// 03.19.09.0999 and a missing configuration choose the embedded one.
TEST_F(CanonizerEngineTest, TheAgentVersionChoosesTheGeneration) {
  using Vexo::Controller::CreateCanonizer;
  using Vexo::Controller::DestroyCanonizer;
  using Vexo::Controller::TheCanonizer;
  using Vexo::Controller::VersionFlagCache;
  auto machine = CanonizerMachine().Install();
  struct Case {
    const char16_t* agentVersion;  // null: no configuration
    bool engineGeneration;
  };
  const Case cases[] = {
      {u"03.20.00.0000", true}, {u"03.21.01.0001", true}, {u"03.19.09.0999", false}, {nullptr, false}};
  for (const Case& c : cases) {
    // Cleared for each case, so that every case reads the version from its own store.
    VersionFlagCache::ResetForTesting();
    auto store = VexoPtr<ItemStore>::Adopt(new ItemStore());
    if (c.agentVersion != nullptr) {
      store->Set(Vexo::Controller::kAgentVersionItem, std::u16string(c.agentVersion));
    }
    // A null version stands for no configuration at all, so no store is passed.
    CCanonizer* canonizer = CreateCanonizer(m_host.get(), c.agentVersion != nullptr ? store.get() : nullptr);
    EXPECT_EQ(TheCanonizer(), canonizer);
    // The engine generation is any canonizer that is not the embedded type; only the embedded one
    // sets up the global resolver.
    EXPECT_EQ(dynamic_cast<Vexo::Controller::CCanonizerR15Embed*>(canonizer) == nullptr, c.engineGeneration);
    EXPECT_EQ(Vexo::Controller::TheResolver() != nullptr, !c.engineGeneration);
    // Destroying clears both globals, so the next case starts with none.
    DestroyCanonizer();
    EXPECT_EQ(TheCanonizer(), nullptr);
    EXPECT_EQ(Vexo::Controller::TheResolver(), nullptr);
  }
  // Cleared again, so later tests do not see the flag left by the last case.
  VersionFlagCache::ResetForTesting();
}

}  // namespace
}  // namespace UtilTest
