// The stand-in of the Zrk kit: a property store behind the kit's COM
// objects, with failures that tests can put at each step the callers take.
// InstallKit registers the application-context class with COM (com.h); until
// then, and after UninstallKit, the class is not registered and making it
// fails with REGDB_E_CLASSNOTREG, as on a machine without the kit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "platform/maker/zrk/zrk_api.h"

namespace Vexo::Zrk {

// A property value: a number (answered as VT_I4 when it fits, else VT_I8) or
// a text (VT_BSTR).
using KitValue = std::variant<int64_t, std::u16string>;

// The steps a caller takes, each of which can be made to fail.
enum class KitStep {
  CreateApplicationContext,  // making the class's object
  QueryApplicationContext,   // asking it for IZrkApplicationContext
  GetDefaultContext,         // GetObject("DefaultContext")
  QueryContext,              // asking the context for IZrkContext
  CreateCommunication,       // CreateObject("Zrk.Communication")
  QueryCommunication,        // asking it for IZrkCommunication
  ConfigureContext,          // SetProperty("ContextCommunication")
  GetConfiguration,          // GetObject("Zrk.Configuration")
  QueryConfiguration,        // asking it for IZrkConfiguration
};

struct KitModel {
  std::map<uint32_t, KitValue> properties{};
  std::map<KitStep, HRESULT> failures{};
};

// The HRESULT a read of an absent property answers.
inline constexpr HRESULT kPropertyNotFound = static_cast<HRESULT>(0x80070490);

// What callers did, for tests.
struct KitCounters {
  int configurationLookups = 0;  // GetObject("Zrk.Configuration") calls
  int contextsConfigured = 0;    // successful SetProperty("ContextCommunication")
  int liveObjects = 0;           // kit objects not yet released
};

void InstallKit(KitModel model);
void UninstallKit();
KitCounters Counters();

}  // namespace Vexo::Zrk
