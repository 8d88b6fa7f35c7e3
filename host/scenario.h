// A scenario of the main job: the simulated machine, the configuration items
// the host holds, the deliverables to load and the steps to replay through
// them. ParseScenario reads the JSON form (documented in the README) and
// checks all of it before anything runs; every error names where it is
// ("step 3 (notification): values.OLEvent: ..."). Files a scenario names are
// read relative to the scenario's folder while it is parsed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/evidence_analysis_service.h"
#include "host/machine_extras_json.h"
#include "platform/os/machine.h"

namespace Vexo::Host {

// A scenario that cannot be run; what() names the place and the fault.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A typed configuration value, as the host's store keeps it.
enum class ConfigValueType { Bool, UInt, Int64, UInt64, Text, TextList };

struct ConfigValue {
  ConfigValueType type = ConfigValueType::Bool;
  bool boolean = false;
  uint64_t number = 0;  // UInt and UInt64; Int64 as its two's complement
  std::u16string text;
  std::vector<std::u16string> texts;
};

struct ConfigItem {
  int32_t scope = 0;
  uint32_t item = 0;
  ConfigValue value;
};

// A typed named value of a notification, as the host's notification carries it.
// I32List: a list of signed 32-bit numbers, handed over as the framework's
// serializable list object.
enum class NotificationValueType { U8, U16, U32, U64, Bool, Text, Bytes, I32List };

struct NotificationValue {
  std::u16string name;
  NotificationValueType type = NotificationValueType::U32;
  uint64_t number = 0;  // the numbers and a boolean (0 or 1)
  std::u16string text;
  std::vector<uint8_t> bytes;
  std::vector<int32_t> numbers;  // an I32List
};

// ---- steps ----

struct SignatureStep {
  uint32_t kind = 0;
  std::vector<uint8_t> stream;
};

struct NotificationStep {
  uint32_t code = 0;
  uint64_t eventId = 0;
  std::vector<NotificationValue> values;
};

struct ConfigChangeStep {
  ConfigItem item;
};

struct AdvanceStep {
  uint64_t milliseconds = 0;
};

// A call of one of the behaviour-monitoring controller's report exports
// ("OLCtrlReport555": a, b, c, n, uid; "OLCtrlReport556": uid, a, n;
// "OLCtrlReport1100": a, b, c, d, uid as its key).
struct ReportStep {
  std::string exportName;
  std::u16string a;
  std::u16string b;
  std::u16string c;
  std::u16string d;
  uint32_t n = 0;
  uint64_t uid = 0;
};

// The user's reply to an alert a component sent with a reply callback: the
// newest such alert of `code` not yet replied to gets these values (the
// user's "Response") and its callback's reply.
struct AlertReplyStep {
  uint32_t code = 0;
  std::vector<NotificationValue> values;
};

// The service restarts on the same machine: the deliverables are stopped
// and finalised as at the end of a run, then initialised and started again.
struct RestartStep {};

// The host's process history learns that a process used (wrote) a file, at
// the clock's time of the step; with its content's MD5 when given.
struct FileUseStep {
  uint32_t processId = 0;
  std::u16string path;
  bool md5Known = false;
  std::array<uint8_t, 16> md5{};
};

// The host decorates an event ("OLCtrlDecorateEvent" of the
// behaviour-monitoring controller): the event's notification, as a
// notification step gives it, with the two texts and the flag. The event
// need not have been delivered to the controller before: the codes it only
// decorates are not subscribed.
struct DecorateStep {
  NotificationStep event;
  std::u16string first;
  std::u16string second;
  bool flag = false;
};

struct ScenarioStep {
  std::variant<SignatureStep, NotificationStep, ConfigChangeStep, AdvanceStep, ReportStep, AlertReplyStep, RestartStep,
               FileUseStep, DecorateStep>
      action;
  std::string note;  // the scenario's own words about the step; not used
};

// The name a step has in the scenario file ("signatures", "notification",
// "config_change", "advance_ms", "report", "alert_reply", "restart",
// "file_use", "decorate").
std::string_view StepKindName(const ScenarioStep& step);

// An answer of the behaviour-monitoring controller's analysis service to
// the analyses of `kind` about `subject` (empty: every subject of the kind
// without an answer of its own): one result with these named values.
struct FileAnalysisAnswer {
  uint32_t kind = 0;
  std::u16string subject;
  std::vector<NotificationValue> values;
};

// How the host's path canonizer engine answers for one path: its canonical
// text (both canonicalizations) and, back again, the path behind that text.
struct CanonicalPathAnswer {
  std::u16string path;
  std::u16string canonical;
};

struct Scenario {
  Os::SimMachineBuilder machine;  // installed by the runner
  MachineExtras machineExtras;    // event log, audit policy, clock and time zone
  std::vector<ConfigItem> config;
  std::vector<std::string> deliverables;
  std::vector<ScenarioStep> steps;
  std::vector<std::u16string> listFolders;  // shown at the end of the run
  // How the behaviour-monitoring controller's analysis service answers file
  // analyses.
  std::vector<FileAnalysisAnswer> fileAnalyses;
  // How the plug-ins' analysis service answers evidence analyses, by subject
  // (empty: every other subject).
  std::vector<std::pair<std::u16string, EvidenceAnalysisScript>> evidenceAnalyses;
  // The canonical texts of the host's path canonizer engine; a path not
  // listed comes back as given.
  std::vector<CanonicalPathAnswer> canonicalPaths;
  // The installer packages the host's package test lets install.
  std::vector<std::u16string> installerPackages;
};

// The deliverables the main job knows how to drive, by file name.
inline constexpr std::string_view kIoaControllerName = "KVXIOAPLG";
// The behaviour-monitoring controller, driven through its OLCtrl exports.
inline constexpr std::string_view kOlControllerName = "KVXOLCtrl";
// The plug-ins, driven through their guest object.
inline constexpr std::string_view kMonitorPluginName = "KVANModOL";
inline constexpr std::string_view kDecoyPluginName = "QVHSPlug";
inline constexpr bool IsPluginName(std::string_view name) {
  return name == kMonitorPluginName || name == kDecoyPluginName;
}

// Parses a scenario; `baseFolder` is where the files it names are looked for.
// Throws ScenarioError.
Scenario ParseScenario(std::string_view jsonText, const std::filesystem::path& baseFolder);

// Reads and parses the scenario file. Throws ScenarioError.
Scenario LoadScenarioFile(const std::filesystem::path& path);

}  // namespace Vexo::Host
