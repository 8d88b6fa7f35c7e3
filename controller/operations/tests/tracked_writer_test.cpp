// The written-by-tracked-process check of a path: the process history's
// writer of the path, its image's folder against the deep-hardening L1 list
// and its process against the tracked processes.
#include <gtest/gtest.h>

#include "controller/operations/kind_functions.h"
#include "controller/rules/deep_hardening_config.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// The history's writer of every path, installed over the fixture's services.
class TrackedWriterServices final : public OperationServices {
 public:
  TrackedWriterServices() { m_previous = InstallOperationServices(this); }
  ~TrackedWriterServices() override { InstallOperationServices(m_previous); }
  TrackedWriterServices(const TrackedWriterServices&) = delete;
  TrackedWriterServices& operator=(const TrackedWriterServices&) = delete;

  bool ProcessHistoryAvailable() override { return available; }
  bool PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage, uint64_t& writerKey) override {
    asked.emplace_back(path);
    writerKey = key;
    writerImage = image;
    return known;
  }

  bool available = true;
  bool known = true;
  std::u16string image;
  uint64_t key = 0;
  std::vector<std::u16string> asked;

 private:
  OperationServices* m_previous = nullptr;
};

class TrackedWriterTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    config.L1 = {u"C:\\Users\\bob\\Downloads\\"};
    config.AddProcessToList(4242, 0);
    InstallDeepHardeningConfig(&config);
  }
  void TearDown() override {
    InstallDeepHardeningConfig(nullptr);
    OperationsTestBase::TearDown();
  }
  DeepHardeningConfig config;
  TrackedWriterServices history;
};

TEST_F(TrackedWriterTest, TheHistorysWriterDecides) {
  struct Case {
    const char* name;
    bool available;
    bool known;
    std::u16string image;
    uint64_t key;
    std::u16string path;
    bool tracked;
  };
  const Case cases[] = {
      {"writer in a listed folder", true, true, u"C:\\Users\\bob\\Downloads\\dropper.exe", 77, u"C:\\x.dll", true},
      {"listed folder in other case", true, true, u"c:\\users\\BOB\\downloads\\d.exe", 77, u"C:\\x.dll", true},
      {"writer in a sub-folder", true, true, u"C:\\Users\\bob\\Downloads\\sub\\d.exe", 77, u"C:\\x.dll", false},
      {"tracked writer process", true, true, u"C:\\Windows\\explorer.exe", 4242, u"C:\\x.dll", true},
      {"ordinary writer", true, true, u"C:\\Windows\\explorer.exe", 77, u"C:\\x.dll", false},
      {"no writer in the history", true, false, u"", 4242, u"C:\\x.dll", false},
      {"no history service", false, true, u"C:\\Users\\bob\\Downloads\\d.exe", 4242, u"C:\\x.dll", false},
      {"no path", true, true, u"C:\\Users\\bob\\Downloads\\d.exe", 4242, u"", false},
  };
  auto operation = Operation({.operationType = 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    history.available = c.available;
    history.known = c.known;
    history.image = c.image;
    history.key = c.key;
    EXPECT_EQ(IsPathWrittenByTrackedProcess(*operation, c.path), c.tracked);
  }
  // Without the deep-hardening configuration nothing is tracked.
  InstallDeepHardeningConfig(nullptr);
  history.image = u"C:\\Users\\bob\\Downloads\\d.exe";
  history.key = 4242;
  EXPECT_FALSE(IsPathWrittenByTrackedProcess(*operation, u"C:\\x.dll"));
}

}  // namespace
}  // namespace OperationsTest
