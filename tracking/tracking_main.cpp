/*
 * Runs the tracking program. It sets up COM and COM security, keeps the last command-line
 * argument, reads the customer id and the kit's setup, and activates the kit's activation context.
 * It then fills one AgentTrackingEvent with kit, site, build and agent facts and sends it once.
 * ProgramScope, owned by wWinMain, undoes COM initialisation and activation after Run returns or
 * throws, and wWinMain turns the errors it catches into exit code 2.
 */
#include "tracking/tracking_main.h"

#include <exception>
#include <string>

#include "platform/os/activation_context.h"
#include "platform/os/com.h"
#include "platform/os/command_line.h"
#include "platform/os/security.h"
#include "platform/os/system_info.h"
#include "tracking/fact_sources.h"
#include "tracking/tracking_event.h"
#include "tracking/tracking_trace.h"
#include "tracking/zrk_config_wrapper.h"

namespace Vexo::Tracking {
namespace {

std::u16string Decimal(uint32_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Undoes COM's initialisation and the activation on every way out.
class ProgramScope {
 public:
  // Deactivates before uninitialising COM, the reverse of the setup order. Run's kit objects are
  // already released by the time this destructor runs.
  ~ProgramScope() {
    if (activated) {
      Os::DeactivateActCtx(0, cookie);
    }
    if (comInitialized) {
      Os::CoUninitialize();
    }
  }
  bool comInitialized = false;
  bool activated = false;
  Os::ULONG_PTR cookie = 0;
};

// The kit's part of the facts: "OSVersion" and "di".
void AddKitFacts(AgentTrackingEvent& event, CZRKConfigWrapper& kit) {
  // Major 10, minor 0, build 19045 and no revision give "10.0.19045". Without a major the text
  // stays "NA", and di stays empty because it is read only after a major is found.
  std::u16string osVersion = u"NA";
  std::u16string di;
  uint32_t piece = 0;
  if (kit.GetProperty(kKitOsVersionMajor, piece)) {
    osVersion = Decimal(piece);
    for (const uint32_t id : {kKitOsVersionMinor, kKitOsVersionBuild, kKitOsVersionRevision}) {
      if (kit.GetProperty(id, piece)) {
        osVersion += u'.';
        osVersion += Decimal(piece);
      }
    }
    kit.GetPropertyText(kKitDi, di);
  }
  event.AddParameter(u"OSVersion", osVersion);
  event.AddParameter(u"di", di);
}

int Run(const char16_t* commandLine, ProgramScope& scope) {
  // comInitialized is set only on success, so the destructor balances only a successful call.
  // Security setup is attempted either way.
  const Os::HRESULT initialized = Os::CoInitializeEx(nullptr, Os::COINIT_MULTITHREADED);
  scope.comInitialized = Os::SUCCEEDED(initialized);
  const Os::HRESULT security =
      Os::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, Os::RPC_C_AUTHN_LEVEL_DEFAULT,
                               Os::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, Os::EOAC_NONE, nullptr);
  if (!Os::SUCCEEDED(security)) {
    TraceError("COM security could not be set up ({})", Os::Hex(static_cast<uint32_t>(security)));
    return kExitNoSetup;
  }
  int count = 0;
  // The array is owned here and freed by LocalFree on both paths.
  Os::LPWSTR* arguments = Os::CommandLineToArgvW(commandLine, &count);
  if (arguments == nullptr || count == 0) {
    Os::LocalFree(arguments);
    TraceError("the command line holds no argument");
    return kExitNoSetup;
  }
  // Copies the argument before the array is freed.
  const std::u16string reported = arguments[count - 1];
  Os::LocalFree(arguments);

  Os::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(Os::OSVERSIONINFOEXW);
  if (!Os::GetVersionExW(&version)) {
    TraceError("the OS version cannot be read");
    return kExitNoOsVersion;
  }
  const std::u16string customerId = ReadCustomerId();

  KitActivationContext* kitContext = ReadSetupPath(nullptr);
  if (kitContext == nullptr) {
    return kExitNoSetup;
  }
  if (kitContext->handle != nullptr && kitContext->handle != Os::INVALID_HANDLE_VALUE) {
    // activated records success, so only a successful activation is undone.
    scope.activated = Os::ActivateActCtx(kitContext->handle, &scope.cookie);
  }

  AgentTrackingEvent event;
  event.AddParameter(u"ctri", customerId);
  CZRKConfigWrapper kit;
  kit.Open();
  AddKitFacts(event, kit);
  // With a site id the event carries two "ctri" pairs, the customer id first, and o is "A";
  // without one, o is "P".
  if (const std::optional<std::u16string> siteId = ReadSiteId()) {
    event.AddParameter(u"ctri", *siteId);
    event.AddParameter(u"o", u"A");
  } else {
    event.AddParameter(u"o", u"P");
  }
  // Stays "NA" when GetOsBuildNumber leaves it unchanged.
  std::u16string osBuild = u"NA";
  GetOsBuildNumber(osBuild);
  event.AddParameter(u"duk", GetDoorlineVersion());
  event.AddParameter(u"r", reported);
  event.AddParameter(u"OS_Build", osBuild);
  event.SendWithOsFacts();  // one attempt; its result does not change the exit code
  // This kit context stays open across the send, while FillFromKit opens a second one of its own.
  kit.Close();
  return kExitAttempted;
}

}  // namespace

int wWinMain(void* /*instance*/, void* /*previousInstance*/, const char16_t* commandLine, int /*showFlag*/) {
  TraceScope trace("wWinMain");
  ProgramScope scope;
  // Run's locals, the kit among them, are destroyed before a handler runs and before scope is
  // destroyed.
  try {
    return Run(commandLine, scope);
  } catch (const Exception<CZRKConfigWrapper>& error) {
    // The kit could not be set up: nothing is sent.
    TraceError("the kit context failed: {}", error.what());
  } catch (const ComError& error) {
    TraceError("a kit call failed: {}", error.what());
  } catch (const std::exception& error) {
    TraceError("the program failed: {}", error.what());
  }
  // Reached only after a handler; exceptions of other types propagate.
  return kExitNoSetup;
}

}  // namespace Vexo::Tracking
