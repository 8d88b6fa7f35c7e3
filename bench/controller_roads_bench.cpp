// The behaviour-monitoring controller's most frequent roads, each from the
// notification export to the line the agent's log sink receives, on one
// thread (the queues' workers sleep on a manual clock; the benchmark's
// thread acts on what was queued): explorer.exe of a signed-in user
//   - closes a program file it modified (PEMODIFIED),
//   - sets a value of its Run key to a program (REGKEYEXEMODIFIED),
//   - opens an outgoing connection (SOCKET_USED),
//   - loads a library (LIBRARYLOADED).
// Each beside its comparator in the same run: the machine and host calls
// that operation needs, made directly on the simulated machine and the
// stand-in host in the road's order (counter required_ns_per_notification;
// ratio road_per_required). Everything else on the road is the
// controller's own work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/comparator_timing.h"
#include "bench/running_behaviour_controller.h"
#include "managers/config_access.h"
#include "framework/simple_serializable.h"
#include "bench/directory_entry_read.h"
#include "controller/util/files/account_names.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "hostapi/configuration.h"
#include "hostapi/host_time_service.h"
#include "hostapi/process_history_service.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"
#include "platform/os/security.h"

namespace {

using namespace Vexo;
using Bench::kBehaviourCode;
using Bench::kExplorerId;
using Bench::kExplorerImage;
using Controller::OpenProcessImpersonationToken;
using Controller::ProcessNotification;

// Event types and ids of the record's header.
constexpr uint32_t kPeModified = 2;
constexpr uint32_t kLibraryLoaded = 3;
constexpr uint32_t kRegistryKeyExeModified = 12;
constexpr uint32_t kSocketUsed = 24;
constexpr uint32_t kFilePostClose = 10011;
constexpr uint32_t kProcessPostLoadImage = 11006;
constexpr uint32_t kRegistryPostSetValue = 30006;
constexpr uint32_t kNetworkOpenConnection = 40031;

// Items of the record beyond the writer's named ones.
constexpr uint32_t kItemResult = 0x0A;
constexpr uint32_t kItemValueName = 0x23;
constexpr uint32_t kItemValueData = 0x24;
constexpr uint32_t kItemValueType = 0x27;
constexpr uint32_t kItemRemotePort = 0x29;
constexpr uint32_t kItemRemoteAddress = 0x2B;
constexpr uint32_t kItemDirection = 0x2D;

std::u16string Number(size_t index) {
  const std::string digits = std::to_string(index);
  return std::u16string(digits.begin(), digits.end());
}

// The notifications of one road, each distinct so that the log store sees
// distinct lines; the files of all the sets together stay under the 200
// records past which the record tables write back and drop every record no
// operation holds (the road of a table within its size).
using NotificationSet = std::vector<VexoPtr<Host::NotificationObject>>;
constexpr size_t kNotifications = 64;
constexpr uint64_t kRecentOperationWindowMs = 201;

// The programs modified and the libraries loaded: one for each notification
// of a set, so that no two of a set repeat within the controller's window of
// recent operations.
std::u16string ModifiedProgram(size_t index) { return u"C:\\Users\\bob\\Documents\\tool" + Number(index) + u".exe"; }
std::u16string LoadedLibrary(size_t index) { return u"C:\\Program Files\\App\\plugin" + Number(index) + u".dll"; }
constexpr std::u16string_view kRunKey =
    u"\\REGISTRY\\USER\\S-1-5-21-1004336348-1177238915-682003330-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kRunProgram = u"C:\\Users\\bob\\AppData\\Local\\Temp\\updater.exe";

// A file that begins as a library does: the "MZ" mark, the header's place
// at byte 60, and at it a 32-bit x86 PE header whose characteristics have
// the DLL bit; padded so that the 248 header bytes can be read.
std::string LibraryBytes() {
  std::string bytes(512, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[60] = 64;
  bytes[64] = 'P';
  bytes[65] = 'E';
  bytes[68] = static_cast<char>(0x4C);  // machine 0x014C
  bytes[69] = 0x01;
  bytes[86] = 0x02;  // characteristics 0x2102: DLL, 32-bit, executable
  bytes[87] = 0x21;
  return bytes;
}

// An installed agent's machine.
Bench::RunningBehaviourController& Library() {
  static Os::SimMachineBuilder machine = [] {
    Os::SimMachineBuilder builder = Bench::WorkstationWithExplorer();
    Bench::WithInstalledAgent(builder).File(std::u16string(kRunProgram), "MZ updater");
    const std::string library = LibraryBytes();
    for (size_t index = 0; index < kNotifications; ++index) {
      const std::string digits = std::to_string(index);
      builder.File(ModifiedProgram(index), "MZ tool, modified " + digits);
      builder.File(LoadedLibrary(index), library + digits);
    }
    return builder;
  }();
  static Bench::RunningBehaviourController library(machine, Bench::StageAgentItems);
  return library;
}

// What the host and the machine answer, made directly in the road's order.
// Each call's answer is read and given back as the controller does; false
// when a call the road relies on failed.
class RequiredCalls {
 public:
  RequiredCalls()
      : m_host(Library().Host()),
        m_token(OpenProcessImpersonationToken(kExplorerId)),
        m_configurable(static_cast<IConfigurable*>(static_cast<IConfigTransport*>(&m_host.Config()))) {}
  ~RequiredCalls() {
    if (m_token != nullptr) Os::CloseHandle(m_token);
  }
  RequiredCalls(const RequiredCalls&) = delete;
  RequiredCalls& operator=(const RequiredCalls&) = delete;

  // Every road's start: the monitoring switch and the "OLEvent" record read,
  // the acting process looked up in the history, the event stamp's time,
  // the record given back; the acting image's directory entry read under
  // the acting user's token, as its file identity reads it.
  bool Notification(HostNotification* notification) {
    m_sink += ReadItem(0x0400902B) + notification->GetCode();
    HostValueField value{kHostValueUnset, 0, nullptr};
    const bool read = notification->GetValue(u"OLEvent", &value) == VEXO_OK;
    m_sink += notification->GetEventId() + notification->GetCode() + ReadItem(0x01012009) + notification->GetEventId();
    ProcessHistoryService* history = nullptr;
    m_host.ControllerInterface()->QueryInterface(ProcessHistoryService::kIid, reinterpret_cast<void**>(&history));
    m_history = VexoPtr<ProcessHistoryService>::Adopt(history);
    m_sink += LookUp(kExplorerId);
    uint64_t fileTime = 0;
    uint64_t unixNanoseconds = 0;
    uint32_t source = 0;
    m_host.Time().ConvertEventStamp(notification->GetEventId(), &fileTime, &unixNanoseconds, &source);
    m_sink += fileTime;
    if (read) notification->FreeValue(&value);
    return read && DirectoryEntry(m_windows, m_explorerName);
  }
  // A file's directory entry read under the acting user's token.
  bool DirectoryEntry(std::u16string& directoryNt, std::u16string& name) {
    return m_token != nullptr && Bench::ReadDirectoryEntryDirectly(m_token, directoryNt, name);
  }
  uint32_t ReadItem(uint32_t item) {
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> value(0u);
    return m_host.Config().GetItem(0, item, value.AsInterface());
  }
  void ReadItems(std::initializer_list<uint32_t> items) {
    for (const uint32_t item : items) m_sink += ReadItem(item);
  }
  // The customer id, as the network lines' tracker reads it.
  void ReadCustomerId() {
    std::u16string text;
    m_sink += GetConfigString(m_configurable, 0, 0x01012001, &text) + text.size();
  }
  // The log clock's base and stamp items.
  void ReadLogClock() {
    int64_t base = 0;
    uint64_t stamp = 0;
    m_sink += GetConfigInt64(m_configurable, 0x0400971A, &base) + GetConfigUInt64(m_configurable, 0x0400972B, &stamp);
  }
  // The history's uses of the acting image in the last minute.
  void RecentUsesOfTheImage() {
    const HostHistoryQueryOptions options{1, 0, 0};
    const auto list = VexoPtr<HostHistoryRecordList>::Adopt(m_history->RecordsOfPath(m_explorerPath.c_str(), &options));
    m_sink += list != nullptr;
  }
  uint64_t Sink() const { return m_sink; }

 private:
  uint32_t LookUp(uint32_t processId) {
    const auto process = VexoPtr<HostProcessObject>::Adopt(m_history->FindProcess(processId));
    return process != nullptr ? 1u : 0u;
  }

  Host::StandInHost& m_host;
  Os::HANDLE m_token;
  IConfigurable* m_configurable;
  VexoPtr<ProcessHistoryService> m_history;
  std::u16string m_windows = u"\\??\\C:\\Windows";
  std::u16string m_explorerName = u"explorer.exe";
  std::u16string m_explorerPath = std::u16string(kExplorerImage);
  uint64_t m_sink = 0;
};

VexoPtr<Host::NotificationObject> Notification(uint64_t eventId, const Host::Testing::OLEventWriter& record) {
  auto notification = Host::NotificationObject::Make(kBehaviourCode, Library().HostCallLog());
  notification->SetEventId(eventId);
  notification->SetBytes(u"OLEvent", record.Bytes());
  return notification;
}

NotificationSet ModifiedProgramsClosed() {
  NotificationSet notifications;
  for (size_t index = 0; index < kNotifications; ++index) {
    notifications.push_back(
        Notification(5000 + index, Host::Testing::OLEventWriter(kPeModified, kFilePostClose, kExplorerId, 7000 + index)
                                       .Text(Host::Testing::kItemImagePath, kExplorerImage)
                                       .Text(Host::Testing::kItemTargetPath, ModifiedProgram(index))));
  }
  return notifications;
}

NotificationSet RunValuesSet() {
  NotificationSet notifications;
  for (size_t index = 0; index < kNotifications; ++index) {
    const std::u16string data = std::u16string(kRunProgram) + u" /run " + Number(index);
    std::vector<uint8_t> bytes;
    for (const char16_t unit : data) {
      bytes.push_back(static_cast<uint8_t>(unit));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    notifications.push_back(Notification(6000 + index, Host::Testing::OLEventWriter(kRegistryKeyExeModified,
                                                                                    kRegistryPostSetValue, kExplorerId)
                                                           .Text(Host::Testing::kItemImagePath, kExplorerImage)
                                                           .Text(Host::Testing::kItemTargetPath, kRunKey)
                                                           .Text(kItemValueName, u"Updater" + Number(index))
                                                           .Number32(kItemValueType, 1)
                                                           .Raw(kItemValueData, bytes)));
  }
  return notifications;
}

// Connections to addresses of their own in each round (a set made anew):
// the first connection of a process to an address and port gets its line; a
// repeat only counts in the network activity's summary.
NotificationSet OutgoingConnections() {
  // Rounds go on across the benchmark's repetitions: no connection of a
  // later run repeats one of an earlier.
  static size_t nextRound = 0;
  const size_t round = nextRound++;
  NotificationSet notifications;
  for (size_t index = 0; index < kNotifications; ++index) {
    const uint8_t address[4] = {203, static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round),
                                static_cast<uint8_t>(index)};
    const uint16_t port = static_cast<uint16_t>(443 + index);
    const uint8_t portBytes[2] = {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
    notifications.push_back(Notification(7000 + index,
                                         Host::Testing::OLEventWriter(kSocketUsed, kNetworkOpenConnection, kExplorerId)
                                             .Text(Host::Testing::kItemImagePath, kExplorerImage)
                                             .Raw(kItemRemoteAddress, address)
                                             .Raw(kItemRemotePort, portBytes)
                                             .Number32(kItemDirection, 2)));
  }
  return notifications;
}

NotificationSet LibrariesLoaded() {
  NotificationSet notifications;
  for (size_t index = 0; index < kNotifications; ++index) {
    notifications.push_back(Notification(
        8000 + index, Host::Testing::OLEventWriter(kLibraryLoaded, kProcessPostLoadImage, kExplorerId, 9000 + index)
                          .Text(Host::Testing::kItemImagePath, kExplorerImage)
                          .Text(Host::Testing::kItemTargetPath, LoadedLibrary(index))
                          .Number32(kItemResult, 0xFFFFFFFF)));
  }
  return notifications;
}

// The road of `notifications` (each sent, then what it queued acted on by
// `drain`) beside `required`, the calls one of them needs made directly
// (given the notification's place in the set), run as many times as the
// road in stretches between the road's, so that both sides see the same
// load of the machine. `renew`, when given, makes the set anew for each
// round (off the clock), for operations that are logged only the first time
// they are seen.
void RunRoad(benchmark::State& state, NotificationSet& notifications, const std::function<bool(size_t)>& required,
             const std::function<void()>& drain, const std::function<void()>& renew = nullptr) {
  std::atomic<uint64_t> lines{0};
  Agent::SetLineObserver([&lines](uint32_t, std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); });
  double requiredNs = 0;
  bool madeAll = true;
  const auto runRequired = [&](size_t count) {
    size_t place = 0;
    requiredNs += Bench::NanosecondsPerCall(count,
                                            [&] {
                                              madeAll = required(place) && madeAll;
                                              place = (place + 1) % notifications.size();
                                            }) *
                  static_cast<double>(count);
  };
  size_t next = 0;
  for (auto _ : state) {
    ProcessNotification(notifications[next].get());
    drain();
    next = (next + 1) % notifications.size();
    if (next == 0) {
      state.PauseTiming();
      runRequired(notifications.size());
      Agent::ForgetReceivedLines();
      if (renew) renew();
      // Each round's operations are new to the controller's window of
      // recent operations (200 ms), which the clock would otherwise never
      // leave.
      Library().LetTimePass(kRecentOperationWindowMs);
      state.ResumeTiming();
    }
  }
  if (next != 0) runRequired(next);
  Agent::SetLineObserver(nullptr);
  const double count = static_cast<double>(state.iterations());
  if (!madeAll) {
    state.SkipWithError("a required call of the comparator failed");
    return;
  }
  requiredNs /= count;
  state.counters["notifications_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lines_per_notification"] = benchmark::Counter(static_cast<double>(lines.load()) / count);
  state.counters["required_ns_per_notification"] = benchmark::Counter(requiredNs);
  state.counters["road_per_required"] = Bench::RatioTo(requiredNs);
}

// The file names of the set, and the NT form of their folder, for the
// directory-entry reads of the comparators.
std::vector<std::u16string> FileNames(std::u16string (*path)(size_t)) {
  std::vector<std::u16string> names;
  for (size_t index = 0; index < kNotifications; ++index) {
    const std::u16string full = path(index);
    names.push_back(full.substr(full.rfind(u'\\') + 1));
  }
  return names;
}

// The configuration items every road reads once its operation is acted on:
// the log object's switches and the line's settings.
constexpr uint32_t kItemsOfTheAct[] = {0x01012011, 0x01012005, 0x01012055};

void BM_ModifiedProgramClosedToTheLogSink(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  NotificationSet notifications = ModifiedProgramsClosed();
  Library().KnowProgramsAsGood({std::u16string(kExplorerImage)});
  for (size_t index = 0; index < kNotifications; ++index) Library().KnowFile(ModifiedProgram(index), 0);
  RequiredCalls calls;
  std::vector<std::u16string> names = FileNames(ModifiedProgram);
  std::u16string folder = u"\\??\\C:\\Users\\bob\\Documents";
  // The acting image's directory entry and the program's twice: when it is
  // notified (its fingerprint, by which the operation waits for its MD5) and
  // when it is acted on (its record found by it); the log's items.
  RunRoad(
      state, notifications,
      [&](size_t place) {
        const bool made = calls.Notification(notifications[place].get()) &&
                          calls.DirectoryEntry(folder, names[place]) && calls.DirectoryEntry(folder, names[place]);
        calls.ReadItems({kItemsOfTheAct[0], kItemsOfTheAct[1], kItemsOfTheAct[2], 0x0400972C, 0x01012022});
        return made;
      },
      [] { Library().DrainQueuesAndMd5Waits(); });
  benchmark::DoNotOptimize(calls.Sink());
}
BENCHMARK(BM_ModifiedProgramClosedToTheLogSink)->Iterations(20000);

void BM_RegistryValueSetToTheLogSink(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  NotificationSet notifications = RunValuesSet();
  Library().KnowProgramsAsGood({std::u16string(kExplorerImage)});
  RequiredCalls calls;
  // The acting image's directory entry; the log's items.
  RunRoad(
      state, notifications,
      [&](size_t place) {
        const bool made = calls.Notification(notifications[place].get());
        calls.ReadItems({kItemsOfTheAct[0], kItemsOfTheAct[1], kItemsOfTheAct[2], 0x0400972C, 0x01012022});
        return made;
      },
      [] { Library().DrainQueues(); });
  benchmark::DoNotOptimize(calls.Sink());
}
BENCHMARK(BM_RegistryValueSetToTheLogSink)->Iterations(20000);

void BM_OutgoingConnectionToTheLogSink(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  NotificationSet notifications = OutgoingConnections();
  Library().KnowProgramsAsGood({std::u16string(kExplorerImage)});
  RequiredCalls calls;
  // The acting image's directory entry; the log's items and the customer id
  // of the network line.
  RunRoad(
      state, notifications,
      [&](size_t place) {
        const bool made = calls.Notification(notifications[place].get());
        calls.ReadItems({kItemsOfTheAct[0], kItemsOfTheAct[1], kItemsOfTheAct[2], 0x01012022});
        calls.ReadCustomerId();
        return made;
      },
      [] { Library().DrainQueues(); }, [&notifications] { notifications = OutgoingConnections(); });
  benchmark::DoNotOptimize(calls.Sink());
}
BENCHMARK(BM_OutgoingConnectionToTheLogSink)->Iterations(20000);

void BM_LibraryLoadedToTheLogSink(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  NotificationSet notifications = LibrariesLoaded();
  Library().KnowProgramsAsGood({std::u16string(kExplorerImage)});
  for (size_t index = 0; index < kNotifications; ++index) Library().KnowFile(LoadedLibrary(index), 0);
  RequiredCalls calls;
  std::vector<std::u16string> names = FileNames(LoadedLibrary);
  std::u16string folder = u"\\??\\C:\\Program Files\\App";
  // The acting image's and the library's directory entries (the library's
  // record found by its identity); the items of the kind-1 line and of the
  // acting process's record line, with the log clock's and the history's
  // recent uses of the image.
  RunRoad(
      state, notifications,
      [&](size_t place) {
        const bool made = calls.Notification(notifications[place].get()) && calls.DirectoryEntry(folder, names[place]);
        calls.ReadItems({kItemsOfTheAct[0], kItemsOfTheAct[1], kItemsOfTheAct[2], 0x0400972C, 0x01012022, 0x01012022});
        calls.ReadLogClock();
        calls.ReadItems({0x01012019, 0x04009015, 0x01012050, 0x03078003, 0x01012009});
        calls.RecentUsesOfTheImage();
        calls.ReadItems({0x01012022, 0x04009079});
        calls.ReadLogClock();
        return made;
      },
      [] { Library().DrainQueues(); });
  benchmark::DoNotOptimize(calls.Sink());
}
BENCHMARK(BM_LibraryLoadedToTheLogSink)->Iterations(20000);

}  // namespace
