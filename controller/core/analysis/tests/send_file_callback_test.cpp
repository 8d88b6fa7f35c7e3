// The send-file callback: which outcomes give a file-sent line, results
// after the stop, the live count, and the finalisation's bounded wait for
// callbacks still alive.
#include "controller/core/analysis/send_file_callback.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/shared/library_state.h"
#include "controller/log/log_object.h"
#include "framework/vexo_interface.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

// Tests CSendFileCallback with the file-sent line writer swapped for RecordLine, which stores each
// line's expected MD5, analysis MD5, mode and code in a static list. Results are built from the
// test's own reference-counted readers and statuses. The fixture installs a manual clock and the
// recording writer in its constructor and restores both in its destructor, so each test starts
// with an empty list. One test clears the writer so that lines reach the agent's sink through the
// library's log object. Another moves the manual clock to end WaitForSendFileCallbacks by its
// timeout.
struct SentLine {
  std::u16string expected, analysis;
  uint32_t mode = 0, code = 0;
};
// A function-local static shared by every test. The fixture and each table case clear it before
// use.
std::vector<SentLine>& Lines() {
  static std::vector<SentLine> lines;
  return lines;
}
void RecordLine(const std::u16string& expected, const std::u16string& analysis, uint32_t mode, uint32_t code) {
  Lines().push_back({expected, analysis, mode, code});
}

// Counted objects of the test's own.
template <class Interface>
class Counted : public Interface {
 public:
  void AddRef() override { ++m_count; }
  // Deletes the object when the last reference goes. The count starts at 1, which is the creating
  // reference, and every creation site hands that reference to Adopt.
  uint32_t Release() override {
    const uint32_t left = --m_count;
    if (left == 0) delete this;
    return left;
  }
  uint32_t QueryInterface(VexoIID id, void** out) override { return QueryInterfaceNone(id, out); }
  virtual ~Counted() = default;

 private:
  // Atomic so the count stays consistent if references are taken or dropped on different threads.
  std::atomic<uint32_t> m_count{1};
};

class Md5Reader final : public Counted<IActuationValueReader> {
 public:
  explicit Md5Reader(std::array<uint8_t, 16> md5, bool present = true) : m_md5(md5), m_present(present) {}
  // Succeeds only when the MD5 is present, the name is "Md5" and the buffer is exactly 16 bytes.
  // Any other request fails, which is how a result without its MD5 is modelled.
  bool GetFixedValue(const char16_t* name, void* buffer, uint32_t size) override {
    if (!m_present || std::u16string(name) != u"Md5" || size != m_md5.size()) return false;
    std::copy(m_md5.begin(), m_md5.end(), static_cast<uint8_t*>(buffer));
    return true;
  }

 private:
  std::array<uint8_t, 16> m_md5;
  bool m_present;
};

class Status final : public Counted<IActuationStatus> {
 public:
  explicit Status(uint32_t code) : m_code(code) {}
  uint32_t GetResultCode() override { return m_code; }

 private:
  uint32_t m_code;
};

// Every reader returns these bytes, so the cases vary only the expected text given to the
// callback.
constexpr std::array<uint8_t, 16> kMd5{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                       0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr char16_t kMd5Text[] = u"0123456789abcdef0123456789abcdef";
constexpr char16_t kOtherMd5Text[] = u"ffffffffffffffffffffffffffffffff";
constexpr char16_t kZeroMd5Text[] = u"00000000000000000000000000000000";

class SendFileCallbackTest : public ::testing::Test {
 protected:
  // The clock is installed before anything can wait on it. The previous writer is kept so the
  // destructor can put it back.
  SendFileCallbackTest() {
    Os::InstallClock(&m_clock);
    m_previous = SetFileSentLineWriter(&RecordLine);
    Lines().clear();
  }
  ~SendFileCallbackTest() override {
    SetFileSentLineWriter(m_previous);
    Os::InstallClock(nullptr);
  }
  Os::ManualClock m_clock;
  FileSentLineWriter m_previous = nullptr;
};

// In the table, a line is written for code 6 or 8, for a missing result, and for an MD5 that
// differs from the expected text. In the mismatch case the analysis field holds the reader's MD5
// and the code is kSendMd5MismatchCode. A matching, all-zero, empty or unreadable MD5 writes
// nothing. Mode is 4 for the type-2 cases with a line and 0 for the others.
TEST_F(SendFileCallbackTest, OutcomesAndTheirLines) {
  struct Case {
    const char* what;
    const char16_t* expected;
    bool withResult;
    uint32_t type;
    bool md5Present;
    int statusCode;  // -1: no status object
    size_t lines;
    const char16_t* analysis;
    uint32_t mode, code;
  } cases[] = {
      {"code 6 whatever the MD5", kMd5Text, true, 0, true, 6, 1, u"", 0, 6},
      {"code 8 of a type-2 result", kOtherMd5Text, true, 2, true, 8, 1, u"", 4, 8},
      {"no result", kMd5Text, false, 0, true, 0, 1, u"", 0, 0},
      {"no result and no status", kMd5Text, false, 0, true, -1, 1, u"", 0, 0xFFFFFFFF},
      {"matching MD5", kMd5Text, true, 0, true, 0, 0, nullptr, 0, 0},
      {"different MD5", kOtherMd5Text, true, 2, true, 0, 1, kMd5Text, 4, kSendMd5MismatchCode},
      {"expected MD5 of zeros", kZeroMd5Text, true, 0, true, 0, 0, nullptr, 0, 0},
      {"no expected MD5", u"", true, 0, true, 0, 0, nullptr, 0, 0},
      {"result without its Md5", kOtherMd5Text, true, 0, false, 0, 0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines().clear();
    // Each case uses a new callback, so nothing carries over from the previous outcome.
    VexoPtr<CSendFileCallback> callback = CSendFileCallback::Create(c.expected, nullptr);
    ActuationResult result;
    result.type = c.type;
    result.reader = VexoPtr<IActuationValueReader>::Adopt(new Md5Reader(kMd5, c.md5Present));
    // The status is always built. A statusCode of -1 is never passed, because the callback then
    // gets a null status instead.
    auto status = VexoPtr<IActuationStatus>::Adopt(new Status(static_cast<uint32_t>(c.statusCode)));
    callback->OnResult(c.withResult ? &result : nullptr, c.statusCode < 0 ? nullptr : status.get());
    ASSERT_EQ(Lines().size(), c.lines);
    // Fields are compared only when a line is expected.
    if (c.lines == 1) {
      EXPECT_EQ(Lines()[0].expected, c.expected);
      EXPECT_EQ(Lines()[0].analysis, c.analysis);
      EXPECT_EQ(Lines()[0].mode, c.mode);
      EXPECT_EQ(Lines()[0].code, c.code);
    }
  }
}

// The MD5 from the reader differs from kOtherMd5Text, so the flat path gives a mismatch line.
TEST_F(SendFileCallbackTest, FlatResultGivesTheSameLine) {
  VexoPtr<CSendFileCallback> callback = CSendFileCallback::Create(kOtherMd5Text, nullptr);
  auto reader = VexoPtr<IActuationValueReader>::Adopt(new Md5Reader(kMd5));
  FlatActuationResult flat{u"sent", 2, reader.get(), 7};
  callback->OnResultFlat(&flat, nullptr);
  callback->OnNoticeFlat(&flat);
  // There is one line after both flat calls, so the notice does not write a second one.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].analysis, kMd5Text);
  EXPECT_EQ(Lines()[0].code, kSendMd5MismatchCode);
}

// The host may answer after the stop: a failed send then still reaches the
// agent's log sink as its file-sent line through the library's log object;
// once the finalisation let the log object go, nothing is written.
TEST_F(SendFileCallbackTest, ResultsAfterTheStopAreWrittenUntilTheLogObjectGoes) {
  // Each case closes one gate of the library state, picked by member pointer, before the result
  // arrives.
  struct Case {
    const char* what;
    InFlightGate ControllerLibraryState::*closed;
    bool written;
  } cases[] = {
      {"after the stop closed the calls", &ControllerLibraryState::calls, true},
      {"after the finalisation let the log object go", &ControllerLibraryState::sendFileResults, false},
  };
  // With no recording writer, the line goes through the installed log object to the agent's sink.
  SetFileSentLineWriter(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset so that ReceivedLines holds only this case's lines.
    Agent::ResetAgentForTesting();
    std::unique_ptr<COrlendaLog> log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
    InFlightGate& gate = ControllerLibrary().*c.closed;
    gate.Close();
    VexoPtr<CSendFileCallback> callback = CSendFileCallback::Create(kMd5Text, nullptr);
    auto status = VexoPtr<IActuationStatus>::Adopt(new Status(8));
    // Code 8 with no result is the failed send that still gives a line after the stop.
    callback->OnResult(nullptr, status.get());
    // Reopened so the next case and later tests see the gate open.
    gate.Reopen();
    // Uninstalled before the object is destroyed, so the library state never holds a destroyed log
    // object.
    InstallLogObject(nullptr);
    log.reset();
    const std::vector<Agent::ReceivedLine> lines = Agent::ReceivedLines();
    if (!c.written) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].recordType, 0x667u);
    // Kind, log time, mode, expected MD5, no analysis MD5, the send's code,
    // event time and time-source code (no host time service here).
    EXPECT_EQ(lines[0].text,
              "4;01/01/2024 00:00:00.0000000;0;0123456789abcdef0123456789abcdef;;8;"
              "2024-01-01T00:00:00.000+00:00;3\n");
  }
  // Leaves no received lines behind for other tests.
  Agent::ResetAgentForTesting();
}

// The live count rises by one for each callback created. The wait returns false when its timeout
// passes on the installed clock with callbacks still alive, and true once none are left.
TEST_F(SendFileCallbackTest, LiveCountAndTheBoundedWait) {
  const uint32_t before = LiveSendFileCallbacks();
  VexoPtr<CSendFileCallback> callback = CSendFileCallback::Create(kMd5Text, nullptr);
  EXPECT_EQ(LiveSendFileCallbacks(), before + 1);

  // A callback the host never lets go: the wait ends after 10 s of the clock.
  std::atomic<bool> finished{false};
  bool left = true;
  // The wait blocks on the manual clock, so it runs on its own thread while this one moves the
  // time.
  std::thread waiter([&] {
    left = WaitForSendFileCallbacks(10000);
    finished.store(true);
  });
  uint64_t moved = 0;
  // Time moves in 100 ms steps, and only while the waiter is blocked. The 20000 cap ends the loop
  // if the wait never returns.
  while (!finished.load() && moved < 20000) {
    // If no waiter shows up within 200 ms of real time, no time is moved and the loop tries again.
    if (!m_clock.AwaitWaiters(1, std::chrono::milliseconds(200))) continue;
    m_clock.Advance(100);
    moved += 100;
    // What the move woke waits again, or has ended, before the next move.
    m_clock.AwaitWokenWaiting(std::chrono::milliseconds(200));
  }
  waiter.join();
  EXPECT_FALSE(left);
  // The wait ends at its 10000 ms deadline, at most two steps late.
  EXPECT_GE(moved, 10000u);
  EXPECT_LE(moved, 10200u);

  // Let go while the finalisation waits: it returns at once.
  bool none = false;
  std::thread second([&] { none = WaitForSendFileCallbacks(10000); });
  // The callback is released only after the second wait blocks, so the release itself has to wake
  // it, not a clock move.
  ASSERT_TRUE(m_clock.AwaitWaiters(1));
  callback = nullptr;
  second.join();
  EXPECT_TRUE(none);
  EXPECT_EQ(LiveSendFileCallbacks(), before);
}

}  // namespace
}  // namespace Vexo::Controller
