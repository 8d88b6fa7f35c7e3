// Resident memory of the IOA controller library over 1,000,000 process
// creations with the bundled example's rules, loaded into the host stand-in
// as the main job loads it: the growth per notification after a warm-up of
// 100,000. Each notification has its own child id and command line; arg 1:
// each matches a rule (one report, which the host's report record keeps
// until it is emptied every 512 notifications), 0: none matches; arg 2: 1
// when each child process ends right after its creation (a process end
// notification more), 0 when every child stays running.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/resident_size.h"
#include "examples/tools/rule_description.h"
#include "host/deliverable_loader.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "hostapi/signature_update.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"
#include "platform/text/text.h"

namespace {

using namespace Vexo;

constexpr uint32_t kIoaMemoryNotificationCode = 0x200014;
constexpr uint32_t kIoaMemoryOperationEndProcess = 38;

// Reads the example's rule description whole and compiles it; if the file cannot be opened, the
// stream yields nothing and an empty string is compiled.
std::vector<uint8_t> IoaMemoryExampleRules() {
  std::ifstream stream(std::filesystem::path(VEXO_EXAMPLES_DIR) / "ioa_rules.json", std::ios::binary);
  return Examples::CompileRuleDescription(std::string(std::istreambuf_iterator<char>(stream),
                                                      std::istreambuf_iterator<char>()));
}

// Each run makes one pass over 1,000,000 creation indices, ending children or not as the second
// argument says. The first 100,000 are warm-up, and growth is measured over the other 900,000.
void BM_IoaControllerResidentGrowthOverAMillionNotifications(benchmark::State& state) {
  const bool matching = state.range(0) != 0;
  const bool ending = state.range(1) != 0;
  std::string error;
  const std::string path = (std::filesystem::path(VEXO_LIBRARY_DIR) / kIoaControllerLibraryName).string();
  auto library = Host::IoaControllerLibrary::Load(path, &error);
  // If the library cannot be loaded, the run is skipped with the loader's own message, and nothing
  // is set up.
  if (library == nullptr) {
    state.SkipWithError(("the library did not load: " + error).c_str());
    return;
  }
  {
    // The manual clock and the simulated machine stay installed for the whole inner block. The
    // host is reset before they go, at the block's end.
    Os::ScopedManualClock clock;
    constexpr char16_t kUser[] = u"S-1-5-21-1-2-3-1001";
    // Explorer (1500) and its child docwriter (2000) are the only processes the creations name as
    // acting processes, chosen by the matching argument.
    Os::SimMachineScope machine =
        Os::SimMachineBuilder()
            .User(kUser, u"alice", u"PC")
            .Process({.id = 1500, .parentId = 1000, .imagePath = u"C:\\Windows\\explorer.exe", .userSid = kUser})
            .Process({.id = 2000,
                      .parentId = 1500,
                      .imagePath = u"C:\\Program Files\\DocWriter\\docwriter.exe",
                      .userSid = kUser})
            .Install();
    auto host = std::make_unique<Host::StandInHost>();
    host->Config().SetBool(0, 0x01016002, true);
    host->Config().SetText(0, 0x01012001, u"CUSTOMER-0001");
    host->Config().SetBool(0, 0x04009079, true);  // report rules report
    // Only a zero return goes on to CtrlOnServiceInitEnd and the rule update; any other value
    // skips the run.
    if ((*library)->CtrlInitialize(host->Interface(), static_cast<IConfigTransport*>(&host->Config())) != 0) {
      state.SkipWithError("CtrlInitialize failed");
      return;
    }
    (*library)->CtrlOnServiceInitEnd();
    const std::vector<uint8_t> rules = IoaMemoryExampleRules();
    const HostValueField data = MakeSignatureData(rules.data(), static_cast<uint32_t>(rules.size()));
    (*library)->CtrlUpdateSigFile(kSignatureKindIoaRules, &data);
    const std::shared_ptr<Host::CallLog> log = host->SharedLog();
    // With recording off, the log shared with every notification below does not record their calls
    // during the measurement.
    log->SetRecording(false);

    size_t reports = 0;
    const auto run = [&](size_t first, size_t count) {
      for (size_t index = first; index < first + count; ++index) {
        const std::u16string number = Text::Utf8ToUtf16(std::to_string(index));
        // Child ids step by 4 from 4,000,000: index 999,999 gives 7,999,996, which fits in
        // uint32_t, and no two indices share one. The appended index makes every command line
        // differ.
        const auto record =
            matching ? Host::Testing::ProcessCreation(2000, u"C:\\Program Files\\DocWriter\\docwriter.exe",
                                                      static_cast<uint32_t>(4000000 + index * 4),
                                                      u"C:\\Windows\\System32\\cmd.exe", u"cmd.exe /c dir " + number)
                     : Host::Testing::ProcessCreation(1500, u"C:\\Windows\\explorer.exe",
                                                      static_cast<uint32_t>(4000000 + index * 4),
                                                      u"C:\\Windows\\System32\\notepad.exe", u"notepad.exe " + number);
        auto notification = Host::NotificationObject::Make(kIoaMemoryNotificationCode, log);
        notification->SetBytes(u"OLEvent", record.Bytes());
        benchmark::DoNotOptimize((*library)->CtrlProcessNotification(notification.get()));
        if (ending) {
          // The end notification names the same child id as the creation before it, so each child
          // is created and ended in turn.
          Host::Testing::OLEventWriter end(kIoaMemoryOperationEndProcess, 0, 4000000 + index * 4);
          end.Text(Host::Testing::kItemImagePath,
                   matching ? u"C:\\Windows\\System32\\cmd.exe" : u"C:\\Windows\\System32\\notepad.exe");
          auto endNotification = Host::NotificationObject::Make(kIoaMemoryNotificationCode, log);
          endNotification->SetBytes(u"OLEvent", end.Bytes());
          benchmark::DoNotOptimize((*library)->CtrlProcessNotification(endNotification.get()));
        }
        // The clear runs on indices 511, 1023, and so on, so the report record never holds more
        // than 512 creations' reports.
        if (index % 512 == 511) {
          reports += host->Reports().ReportCount();
          host->Reports().Clear();
        }
      }
    };
    for (auto _ : state) {
      run(0, 100000);
      // Resident size is read only after the warm-up, so memory first allocated during the first
      // 100,000 indices is not counted.
      const size_t before = Bench::ResidentBytes();
      run(100000, 900000);
      const size_t after = Bench::ResidentBytes();
      // The divisor is 900,000 indices, not notifications: with ending=1 each index sent two.
      // Growth of 9,000,000 bytes gives 10.
      state.counters["resident_growth_bytes_per_notification"] =
          benchmark::Counter((static_cast<double>(after) - static_cast<double>(before)) / 900000);
    }
    // 1,000,000 = 1,953 × 512 + 64, so the reports of the last 64 indices, 999,936 to 999,999,
    // were never added by the clearing step and are added here.
    reports += host->Reports().ReportCount();
    state.counters["reports_per_notification"] = benchmark::Counter(static_cast<double>(reports) / 1000000);
    (*library)->CtrlOnServicePreStop();
    (*library)->CtrlFinalize();
    // The host goes after CtrlFinalize, while the machine and clock scopes are still installed.
    host.reset();
  }
}
// All four combinations of matching and ending, each run once because one pass already covers a
// million indices.
BENCHMARK(BM_IoaControllerResidentGrowthOverAMillionNotifications)
    ->ArgNames({"matching", "ending"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
