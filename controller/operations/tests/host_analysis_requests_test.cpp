// Host analysis requests shared per path when the requester's own work
// throws: its entry is signalled and released all the same, so that the
// callers waiting for it wake and later requests for the path ask again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <thread>

#include "controller/events/analysis_requests.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/host_analysis_requests.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// Services whose analysis holder cannot be had: the request runs out of
// memory after it entered its path. Until `release` is set it first waits
// for `waiters` callers to hold the path's entry.
class ThrowingServices final : public OperationServices {
 public:
  explicit ThrowingServices(std::u16string path) : m_path(std::move(path)) {}
  SharedAnalysisServiceHolder AnalysisService() override {
    while (PendingHostAnalysisWaiters(m_path) < waiters) std::this_thread::yield();
    throw std::bad_alloc();
  }
  uint32_t waiters = 1;

 private:
  std::u16string m_path;
};

// Installs services for the life of the scope.
class ServicesScope {
 public:
  explicit ServicesScope(OperationServices* services) : m_previous(InstallOperationServices(services)) {}
  ~ServicesScope() { InstallOperationServices(m_previous); }
  ServicesScope(const ServicesScope&) = delete;
  ServicesScope& operator=(const ServicesScope&) = delete;

 private:
  OperationServices* m_previous;
};

class HostAnalysisRequestsTest : public OperationsTestBase {};

// The request made from an operation: the low words of the target process
// and of the acting process, the event's interception event number, the
// token (the caller's, else the event's), the image path and the command
// line, and the two request bytes set.
TEST_F(HostAnalysisRequestsTest, TheRequestCarriesTheProcessesAndTheInterceptionEventNumber) {
  auto operation = Operation({.operationType = 0, .target = u"C:\\Data\\report.doc", .operationId = 10003});
  ASSERT_NE(operation->GetEvent(), nullptr);
  operation->GetEvent()->SetTargetProcessKey(0x100000BB8ull);
  const Vexo::Os::HANDLE token = reinterpret_cast<Vexo::Os::HANDLE>(uintptr_t{0x2468});
  AnalysisRequest request;
  ASSERT_EQ(operation->BuildAnalysisRequest(&request, token), 0u);
  EXPECT_EQ(request.kind, 3u);
  EXPECT_EQ(request.number1, 0xBB8u);
  EXPECT_EQ(request.number2, kAliceProcess);
  EXPECT_EQ(request.number3, 10003u);
  EXPECT_EQ(request.parameterB, 0x2468u);
  EXPECT_EQ(request.text1, u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(request.text2, u"");
  EXPECT_EQ(request.sendFlagE, 1);
  EXPECT_EQ(request.sendFlagF, 1);
  EXPECT_EQ(request.sendFlagG, 0);
  EXPECT_EQ(operation->BuildAnalysisRequest(nullptr, token), 0x80000000u);
}

TEST_F(HostAnalysisRequestsTest, ARequesterThatThrowsReleasesThePathsEntry) {
  const std::u16string path = u"C:\\Tools\\thrown.exe";
  auto operation = Operation({});
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  {
    ThrowingServices throwing(path);
    ServicesScope scope(&throwing);
    EXPECT_THROW(operation->RequestHostAnalysis(path, 2, 4, answer, nullptr), std::bad_alloc);
  }
  ASSERT_EQ(PendingHostAnalysisCount(), 0u);
  // A later request asks again (no analysis service here: refused at once).
  EXPECT_EQ(operation->RequestHostAnalysis(path, 2, 4, answer, nullptr), 0x80000000u);
  EXPECT_EQ(PendingHostAnalysisCount(), 0u);
}

TEST_F(HostAnalysisRequestsTest, ACallerWaitingForARequesterThatThrowsWakesWithoutAnAnswer) {
  const std::u16string path = u"C:\\Tools\\waited.exe";
  auto requester = Operation({});
  auto waiter = Operation({});
  ThrowingServices throwing(path);
  throwing.waiters = 2;
  ServicesScope scope(&throwing);
  FileKnowledgeRecord requesterAnswer;
  FileKnowledgeRecord waiterAnswer;
  InitFileKnowledgeRecord(requesterAnswer);
  InitFileKnowledgeRecord(waiterAnswer);
  auto asking = std::async(std::launch::async, [&] {
    try {
      requester->RequestHostAnalysis(path, 2, 4, requesterAnswer, nullptr);
      return false;
    } catch (const std::bad_alloc&) {
      return true;
    }
  });
  while (PendingHostAnalysisWaiters(path) < 1) std::this_thread::yield();
  auto joining =
      std::async(std::launch::async, [&] { return waiter->RequestHostAnalysis(path, 2, 4, waiterAnswer, nullptr); });
  EXPECT_TRUE(asking.get());
  EXPECT_EQ(joining.get(), 0x80000000u);
  EXPECT_EQ(PendingHostAnalysisCount(), 0u);
}

}  // namespace
}  // namespace OperationsTest
