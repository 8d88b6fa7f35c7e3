// Facts computed once and functions looked up once: concurrent first users
// share one computation, a missing function stays missing until forgotten.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controller/util/system/once_value.h"
#include "platform/os/machine.h"
#include "platform/os/system_info.h"

namespace {

using namespace Vexo::Controller;

// Eight threads wait on one flag so their first calls to Get overlap as closely as possible; the
// atomic counter shows how many times the compute function actually ran.
TEST(OnceValueTest, ConcurrentFirstUsersShareOneComputation) {
  OnceValue<int> value;
  std::atomic<int> computations{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      // The compute function returns 40 plus the incremented count, so its single run yields 41
      // and every thread must read that same value.
      seen[i] = value.Get([&] { return 40 + ++computations; });
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(computations.load(), 1);
  EXPECT_EQ(seen, std::vector<int>(8, 41));
  // ResetForTesting drops the stored value, so the next Get computes again: the count reaches 2
  // and the result is 42.
  value.ResetForTesting();
  EXPECT_EQ(value.Get([&] { return 40 + ++computations; }), 42);
}

TEST(OnceValueTest, MissingFunctionIsRememberedUntilForgotten) {
  using Function = decltype(&Vexo::Os::GetSystemWow64Directory2W);
  RunTimeFunction<Function> function("kernelbase", "GetSystemWow64Directory2W");
  {
    // Inside this scope the simulated machine lacks the function, so the first lookup stores null.
    auto machine = Vexo::Os::SimMachineBuilder().MissingFunction("kernelbase", "GetSystemWow64Directory2W").Install();
    EXPECT_EQ(function.Get(), nullptr);
  }
  auto machine = Vexo::Os::SimMachineBuilder().Install();
  EXPECT_EQ(function.Get(), nullptr);  // a failed lookup is not retried
  // Only ResetForTesting clears the remembered failure; the next lookup then finds the function on
  // the newly installed machine.
  function.ResetForTesting();
  EXPECT_EQ(function.Get(), &Vexo::Os::GetSystemWow64Directory2W);
}

}  // namespace
