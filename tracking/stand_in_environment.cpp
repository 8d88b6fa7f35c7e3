/*
 * Reads a JSON environment description and installs a simulated machine, environment variables,
 * missing functions, a Zrk kit model, the tracking server host, an HTTP time-out cap and COM call
 * failures. It also joins program arguments into one Windows command line. Install reads and
 * checks every member before it installs anything, so a bad document throws EnvironmentError and
 * leaves nothing in place. The Installed record notes what was set, and its destructor undoes
 * that.
 */
#include "tracking/stand_in_environment.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "host/machine_from_json.h"
#include "host/scenario_json.h"
#include "platform/maker/zrk/zrk_stand_in.h"
#include "platform/os/com.h"
#include "platform/os/machine.h"
#include "platform/os/win_http.h"
#include "platform/text/text.h"
#include "tracking/tracking_settings.h"

namespace Vexo::Tracking {
namespace {

namespace Json = Host::ScenarioJson;

// Maps the names accepted under kit.failures to kit steps.
struct KitStepName {
  std::string_view name;
  Zrk::KitStep step;
};

constexpr KitStepName kKitSteps[] = {
    {"create_application_context", Zrk::KitStep::CreateApplicationContext},
    {"query_application_context", Zrk::KitStep::QueryApplicationContext},
    {"get_default_context", Zrk::KitStep::GetDefaultContext},
    {"query_context", Zrk::KitStep::QueryContext},
    {"create_communication", Zrk::KitStep::CreateCommunication},
    {"query_communication", Zrk::KitStep::QueryCommunication},
    {"configure_context", Zrk::KitStep::ConfigureContext},
    {"get_configuration", Zrk::KitStep::GetConfiguration},
    {"query_configuration", Zrk::KitStep::QueryConfiguration},
};

// The only names accepted under com_failures.
constexpr std::string_view kComCalls[] = {"CoInitializeEx", "CoInitializeSecurity", "CoCreateInstance", "OleRun"};

// An object whose member names are data (ids, names): any member allowed.
void RequireOpenObject(const nlohmann::json& value, const std::string& place) {
  if (!value.is_object()) {
    Json::Fail(place, "an object is expected");
  }
}

// Reads up to 0xFFFFFFFF and keeps the 32-bit pattern, so values from 0x80000000 up become
// negative, failing HRESULTs.
Os::HRESULT ReadResult(const nlohmann::json& value, const std::string& place) {
  return static_cast<Os::HRESULT>(static_cast<uint32_t>(Json::ReadUnsigned(value, place, 0xFFFFFFFF)));
}

Zrk::KitModel ReadKit(const nlohmann::json& kit) {
  Zrk::KitModel model;
  Json::RequireObject(kit, "kit", {"properties", "failures"});
  if (const nlohmann::json* properties = Json::Find(kit, "properties")) {
    RequireOpenObject(*properties, "kit.properties");
    for (const auto& [key, value] : properties->items()) {
      const std::string place = "kit.properties." + key;
      // Property ids are member names, so each name is wrapped in a JSON string and read as a
      // number; a name that is not a number fails with its place.
      const auto id = static_cast<uint32_t>(Json::ReadUnsigned(nlohmann::json(key), place, 0xFFFFFFFF));
      // A string value becomes a text property; any other value must be a signed 64-bit integer.
      if (value.is_string()) {
        model.properties[id] = Json::ReadText(value, place);
      } else {
        model.properties[id] = Json::ReadSigned(value, place, INT64_MIN, INT64_MAX);
      }
    }
  }
  if (const nlohmann::json* failures = Json::Find(kit, "failures")) {
    RequireOpenObject(*failures, "kit.failures");
    for (const auto& [key, value] : failures->items()) {
      const std::string place = "kit.failures." + key;
      std::optional<Zrk::KitStep> step;
      // The step names are distinct, so at most one row matches and the loop needs no break.
      for (const KitStepName& row : kKitSteps) {
        if (row.name == key) {
          step = row.step;
        }
      }
      if (!step) {
        Json::Fail(place, "unknown kit step");
      }
      model.failures[*step] = ReadResult(value, place);
    }
  }
  return model;
}

}  // namespace

struct StandInEnvironment::Installed {
  std::optional<Os::SimMachineScope> machine;
  bool kit = false;
  bool network = false;
  bool comFailures = false;

  // Undoes in the reverse order of installation; the tracking server host is reset whether or not
  // it was set. The machine scope, a member, ends only after this body, so the simulated machine
  // outlives the other undo steps.
  ~Installed() {
    if (comFailures) {
      Os::ClearComCallFailures();
    }
    if (network) {
      Os::SetHttpNetwork({});
    }
    if (kit) {
      Zrk::UninstallKit();
    }
    SetTrackingServerHost(std::nullopt);
  }
};

StandInEnvironment::StandInEnvironment() : m_installed(std::make_unique<Installed>()) {}

StandInEnvironment::~StandInEnvironment() = default;

void StandInEnvironment::Install(const std::string& text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // Only the place: the text around it may hold a proxy password.
    throw EnvironmentError("not a JSON document (error at byte " + std::to_string(error.byte) + ")");
  }
  try {
    // Any top-level member not in this list is rejected.
    Json::RequireObject(document, "environment",
                        {"description", "tracking_server", "http_timeout_ms", "machine", "variables",
                         "missing_functions", "kit", "com_failures"});
    // Without a machine member the builder stays default: an empty machine that still receives the
    // variables and missing functions.
    Os::SimMachineBuilder builder;
    if (const nlohmann::json* machine = Json::Find(document, "machine")) {
      builder = Host::MachineFromJson(*machine, "machine");
    }
    if (const nlohmann::json* variables = Json::Find(document, "variables")) {
      RequireOpenObject(*variables, "variables");
      for (const auto& [name, value] : variables->items()) {
        builder.Variable(Text::Utf8ToUtf16(name), Json::ReadText(value, "variables." + name));
      }
    }
    if (const nlohmann::json* missing = Json::Find(document, "missing_functions")) {
      Json::RequireArray(*missing, "missing_functions");
      for (size_t index = 0; index < missing->size(); ++index) {
        const std::string place = Json::Element("missing_functions", index);
        const nlohmann::json& entry = Json::RequireObject((*missing)[index], place, {"module", "name"});
        builder.MissingFunction(Json::ReadNarrowText(Json::Require(entry, "module", place), place + ".module"),
                                Json::ReadNarrowText(Json::Require(entry, "name", place), place + ".name"));
      }
    }
    std::optional<Zrk::KitModel> kit;
    if (const nlohmann::json* kitMember = Json::Find(document, "kit")) {
      kit = ReadKit(*kitMember);
    }
    std::optional<std::u16string> server;
    if (const nlohmann::json* member = Json::Find(document, "tracking_server")) {
      server = Json::ReadText(*member, "tracking_server");
    }
    uint32_t timeout = 0;
    if (const nlohmann::json* member = Json::Find(document, "http_timeout_ms")) {
      // Zero when absent, at most 600000 ms.
      timeout = static_cast<uint32_t>(Json::ReadUnsigned(*member, "http_timeout_ms", 600'000));
    }
    std::vector<std::pair<std::string, Os::HRESULT>> comFailures;
    if (const nlohmann::json* member = Json::Find(document, "com_failures")) {
      RequireOpenObject(*member, "com_failures");
      for (const auto& [name, value] : member->items()) {
        bool known = false;
        for (std::string_view call : kComCalls) {
          known = known || call == name;
        }
        if (!known) {
          Json::Fail("com_failures." + name, "unknown COM call");
        }
        comFailures.emplace_back(name, ReadResult(value, "com_failures." + name));
      }
    }

    // From here on the environment is installed; every read above has already succeeded, so a bad
    // member never leaves a partial environment.
    m_installed->machine.emplace(builder.Install());
    if (kit) {
      Zrk::InstallKit(std::move(*kit));
      m_installed->kit = true;
    }
    SetTrackingServerHost(server);
    Os::HttpNetworkModel network;
    network.timeoutLimitMs = timeout;
    // The HTTP network is always replaced, with a zero time-out cap when the member is absent.
    Os::SetHttpNetwork(network);
    m_installed->network = true;
    for (const auto& [name, result] : comFailures) {
      Os::SetComCallFailure(name, result);
    }
    // Set only when there are failures to clear.
    m_installed->comFailures = !comFailures.empty();
  } catch (const EnvironmentError&) {
    // An EnvironmentError already names its place and passes on unchanged; any other exception is
    // rewrapped with its message.
    throw;
  } catch (const std::exception& error) {
    throw EnvironmentError(error.what());
  }
}

std::u16string JoinArguments(int count, const char* const* arguments) {
  std::u16string line;
  for (int index = 0; index < count; ++index) {
    const std::u16string argument = Text::Utf8ToUtf16(arguments[index]);
    if (index != 0) {
      line += u' ';
    }
    // A non-empty argument with no space, tab or quote is written bare; an empty one becomes "".
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) {
      line += argument;
      continue;
    }
    line += u'"';
    // Backslashes are counted and written only once the next character shows whether they precede
    // a quote.
    size_t backslashes = 0;
    for (char16_t unit : argument) {
      if (unit == u'\\') {
        ++backslashes;
        continue;
      }
      if (unit == u'"') {
        // Before a quote each backslash is doubled and one more escapes the quote: a\"b is written
        // "a\\\"b".
        line.append(backslashes * 2 + 1, u'\\');
      } else {
        line.append(backslashes, u'\\');
      }
      backslashes = 0;
      line += unit;
    }
    line.append(backslashes * 2, u'\\');
    line += u'"';
  }
  return line;
}

}  // namespace Vexo::Tracking
