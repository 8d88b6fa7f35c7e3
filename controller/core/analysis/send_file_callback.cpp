/*
 * Counts live send-file callbacks process-wide: each one raises the count when built and lowers it
 * under a mutex when destroyed, then wakes every waiter, so the finalisation can wait until the
 * service has let them all go. A result passes the in-flight guard, the logging switch and the
 * status code. A failed send or an MD5 mismatch then becomes a file-sent line through a swappable
 * writer whose default writes to the log object. Flat results are copied into the owning form and
 * take the same path.
 */
#include "controller/core/analysis/send_file_callback.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <span>

#include "controller/core/shared/core_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/log/inventory_lines.h"
#include "controller/log/log_object.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_access.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// Used when the service gives no status; it equals neither failure code, so a non-null result with
// no status still reaches the MD5 check.
constexpr uint32_t kNoStatusCode = 0xFFFFFFFF;
constexpr uint32_t kModeOfTypeTwo = 4;
constexpr uint32_t kWaitStepMs = 100;
// OnResult treats an expected MD5 equal to this text like an empty one, so it never gives a
// mismatch line.
constexpr char16_t kZeroMd5[] = u"00000000000000000000000000000000";

// The live count, with a condition the last release wakes.
struct LiveCallbacks {
  std::mutex lock;
  std::condition_variable changed;
  // Atomic so LiveSendFileCallbacks can read it without the lock; the mutex only orders the
  // decrement against a waiter's test and wait.
  std::atomic<uint32_t> count{0};
};

// Built on first use, so any callback created from any thread finds the same counter.
LiveCallbacks& Live() {
  static LiveCallbacks live;
  return live;
}

void Trace(uint32_t level, std::string_view format, const Os::TraceArg& first = Os::TraceArg(nullptr),
           const Os::TraceArg& second = Os::TraceArg(nullptr)) {
  CoreTrace().Message(kCoreTraceSeams, level, kCoreTraceSendFile, format, first, second);
}

// The file-sent line of the log object's inventory lines, while there is a
// log object.
void LogFileSentLine(const std::u16string& expectedMd5, const std::u16string& analysisMd5, uint32_t mode,
                     uint32_t code) {
  COrlendaLog* log = TheLogObject();
  if (log == nullptr) {
    Trace(Os::kTraceLevelVerbose, "file-sent line of {} not written: no log object", Utf16ToUtf8(expectedMd5));
    return;
  }
  // The qualified name with the log object as first argument picks the inventory-lines writer, not
  // the four-argument forwarder of this file.
  Vexo::Controller::WriteFileSentLine(*log, expectedMd5, analysisMd5, mode, code);
}

// Atomic so a test can swap the writer while service threads are writing; it starts at the
// log-object writer.
std::atomic<FileSentLineWriter> g_fileSentLineWriter{&LogFileSentLine};

void WriteFileSentLine(const std::u16string& expectedMd5, const std::u16string& analysisMd5, uint32_t mode,
                       uint32_t code) {
  g_fileSentLineWriter.load()(expectedMd5, analysisMd5, mode, code);
}

}  // namespace

FileSentLineWriter SetFileSentLineWriter(FileSentLineWriter writer) {
  // A null writer puts the default back, and the previous writer is returned so a test can restore
  // it.
  return g_fileSentLineWriter.exchange(writer != nullptr ? writer : &LogFileSentLine);
}

CSendFileCallback::CSendFileCallback(std::u16string expectedMd5, Os::HANDLE token)
    : m_expectedMd5(std::move(expectedMd5)) {
  if (token != nullptr) {
    Os::HANDLE duplicate = nullptr;
    // Only a successful duplicate is kept and later closed; the caller's handle is never closed
    // here, and on failure the callback has no token.
    if (Os::DuplicateTokenEx(token, 0, nullptr, Os::SecurityImpersonation, Os::TokenImpersonation, &duplicate)) {
      m_token = duplicate;
    }
  }
  // Raised whether or not the token was duplicated, to match the decrement the destructor always
  // makes.
  Live().count.fetch_add(1);
}

CSendFileCallback::~CSendFileCallback() {
  if (m_token != nullptr) Os::CloseHandle(m_token);
  LiveCallbacks& live = Live();
  {
    // Under the lock, so that a waiter between its test and its wait sees
    // the change.
    std::lock_guard hold(live.lock);
    live.count.fetch_sub(1);
  }
  live.changed.notify_all();
}

VexoPtr<CSendFileCallback> CSendFileCallback::Create(std::u16string expectedMd5, Os::HANDLE token) {
  return VexoPtr<CSendFileCallback>::Adopt(new CSendFileCallback(std::move(expectedMd5), token));
}

uint32_t CSendFileCallback::Release() {
  // fetch_sub returns the old count, so subtracting 1 gives the count after this release. acq_rel
  // makes the thread that deletes see the writes of every earlier holder.
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

void CSendFileCallback::OnResult(const ActuationResult* result, IActuationStatus* status) {
  // The service may answer on any of its threads at any time, also after
  // the stop: the answer reaches the configuration and the log until the
  // finalisation lets the log object go, which waits for an answer being
  // written.
  const InFlightCall writing(ControllerLibrary().sendFileResults);
  // The guard fails once the finalisation has stopped admitting answers, so a late answer is
  // dropped before it touches the configuration.
  if (!writing) {
    Trace(Os::kTraceLevelVerbose, "send-file result dropped: the log object is gone");
    return;
  }
  // Nothing is written while the logging switch is off (on when unreadable).
  if (!GetConfigBoolOr(kItemModeSwitch, true)) return;
  const uint32_t code = status != nullptr ? status->GetResultCode() : kNoStatusCode;
  // Example: a result of type 2 gives mode 4; any other type, or no result, gives mode 0.
  const uint32_t mode = result != nullptr && result->type == 2 ? kModeOfTypeTwo : 0;
  // A null result also gives a line, with an empty analysis MD5, because there is nothing to
  // compare.
  if (code == kSendFailedCodeA || code == kSendFailedCodeB || result == nullptr) {
    WriteFileSentLine(m_expectedMd5, std::u16string(), mode, code);
    return;
  }
  std::array<uint8_t, 16> md5{};
  if (result->reader == nullptr || !result->reader->GetFixedValue(u"Md5", md5.data(), md5.size())) {
    Trace(Os::kTraceLevelWarning, "send-file result without its Md5 (code {})", Os::Hex(code));
    // Without a 16-byte Md5 value nothing is written, not even for an unknown status code.
    return;
  }
  const std::u16string analysisMd5 = Md5ToHexW(std::span<const uint8_t, 16>(md5));
  // The comparison is exact, so the expected text must be in the case Md5ToHexW produces. A match
  // writes nothing, and so does a non-failing result with no expected MD5.
  if (!m_expectedMd5.empty() && m_expectedMd5 != kZeroMd5 && m_expectedMd5 != analysisMd5) {
    WriteFileSentLine(m_expectedMd5, analysisMd5, mode, kSendMd5MismatchCode);
  }
}

void CSendFileCallback::OnNotice(const ActuationResult* result) {
  Trace(Os::kTraceLevelVerbose, "send-file notice (type {})", result != nullptr ? result->type : 0);
}

void CSendFileCallback::OnSecondNotice(const ActuationResult* result) {
  Trace(Os::kTraceLevelVerbose, "send-file second notice (type {})", result != nullptr ? result->type : 0);
}

namespace {

// A null text leaves the string empty; the reader is wrapped in a VexoPtr so the copy holds it
// while it lives.
ActuationResult FromFlat(const FlatActuationResult& flat) {
  ActuationResult result;
  if (flat.text != nullptr) result.text = flat.text;
  result.type = flat.type;
  result.second = flat.second;
  result.reader = VexoPtr<IActuationValueReader>(flat.reader);
  return result;
}

}  // namespace

void CSendFileCallback::OnResultFlat(const FlatActuationResult* result, IActuationStatus* status) {
  if (result == nullptr) {
    OnResult(nullptr, status);
    return;
  }
  const ActuationResult copy = FromFlat(*result);
  // The copy lives on this stack until OnResult returns, so the reader stays held for the whole
  // call.
  OnResult(&copy, status);
}

void CSendFileCallback::OnNoticeFlat(const FlatActuationResult* result) {
  if (result == nullptr) {
    OnNotice(nullptr);
    return;
  }
  const ActuationResult copy = FromFlat(*result);
  OnNotice(&copy);
}

uint32_t LiveSendFileCallbacks() { return Live().count.load(); }

bool WaitForSendFileCallbacks(uint32_t limitMs) {
  LiveCallbacks& live = Live();
  std::unique_lock hold(live.lock);
  // Measured on the monotonic clock, so a change of the wall clock cannot stretch or shorten the
  // limit; the lock is released only inside the wait.
  const uint64_t start = Os::MonotonicMilliseconds();
  while (live.count.load() != 0) {
    const uint64_t waited = Os::MonotonicMilliseconds() - start;
    if (waited >= limitMs) break;
    // Each wait is capped at 100 ms and never runs past the limit: with limitMs 250 the steps are
    // 100, 100 and 50 ms.
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(kWaitStepMs, limitMs - waited));
    // The predicate covers spurious wakes and a release that happened between the count test and
    // the wait.
    Os::WaitFor(hold, live.changed, step, [&live] { return live.count.load() == 0; });
  }
  // Read again after the loop, so a limit of 0 only reports the current count.
  const uint32_t left = live.count.load();
  if (left != 0) {
    Trace(Os::kTraceLevelWarning, "{} send-file callbacks still alive after {} ms", left, limitMs);
  }
  return left == 0;
}

}  // namespace Vexo::Controller
