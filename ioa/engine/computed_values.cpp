/*
 * Accessors that condition evaluation calls to get values an event does not carry directly: each
 * takes the evaluation context, an argument with a side and key, and an upper-case flag, and
 * returns text, a flag, a number or tags. Some pick the event field to read from the operation's
 * class. Others ask the controller's services about drives, files and sessions, and give a neutral
 * value when the context has no services. The machine name and product GUID are read once per
 * process and cached with their upper-cased copies. Text accessors return references, so each
 * result lives in the context, a static cache or the shared empty text.
 */
#include "ioa/engine/computed_values.h"

#include <mutex>

#include "controller/util/config/registry_action_code.h"
#include "ioa/engine/data_access.h"
#include "ioa/engine/engine_text.h"
#include "ioa/engine/operation_class.h"

namespace Vexo::Ioa {

namespace {

// Returned by reference when nothing applies; being a namespace-level object, the reference
// outlives every call.
const std::u16string kEmptyText;

// Event field codes that only computed values read.
constexpr uint32_t kFieldCommandLine = 10;
constexpr uint32_t kFieldProtocolExpected = 32;
constexpr uint32_t kFieldProtocolDetected = 33;
constexpr uint32_t kFieldAmsiBuffer = 50;
constexpr uint32_t kFieldWmiQuery = 64;
constexpr uint32_t kFieldWmiMonitorQuery = 99;
constexpr uint32_t kFieldDetectionId = 126;
constexpr uint32_t kFieldAnalysisFlags = 132;
constexpr uint32_t kFieldSessionLoginLocal = 145;
constexpr uint32_t kFieldExploitDetectionId = 146;
constexpr uint32_t kFieldCommandBuffer = 155;
constexpr uint32_t kFieldAddressPublic = 166;
constexpr uint32_t kFieldDpifDetectionId = 168;

// Bits of the analysis flags (field 132).
constexpr uint64_t kFlagExePacker = uint64_t{1} << 35;
constexpr uint64_t kFlagMacros = uint64_t{1} << 25;

// The path of a side: the acting image (field 7) or the target (field 9).
const std::u16string& SidePath(IEvalContext& context, int32_t side) {
  if (side == 0) return context.GetText(kFieldCanonicalImagePath, false);
  if (side == 1) return context.GetText(kFieldCanonicalTargetPath, false);
  // Any side other than 0 or 1 reads the empty text.
  return kEmptyText;
}

// The process key of a side: the acting process (field 0) or the other one.
uint64_t SideProcessKey(IEvalContext& context, int32_t side) {
  // Unlike SidePath, every side other than 0 reads the target's key, so side 2 gives the target
  // key.
  return context.GetUInt64Value(side == 0 ? kFieldActingProcessKey : kFieldTargetProcessKey);
}

int32_t OperationClassOf(IEvalContext& context) { return GetOperationClass(context.OperationType()); }

// A text read once per process (with its upper-cased copy), as soon as the
// controller's services are there to read it.
struct ProcessText {
  // Guards the single read; if the read throws, call_once leaves the flag unset and the next call
  // tries again.
  std::once_flag once;
  std::u16string text;
  std::u16string upper;

  template <class Read>
  const std::u16string& Get(IControllerServices* services, bool wantUpper, Read read) {
    // Returning before call_once leaves the read pending, so it happens on the first call that has
    // services.
    if (services == nullptr) return kEmptyText;
    // Later calls return the cached text even if they pass different services; concurrent first
    // calls read only once.
    std::call_once(once, [&] {
      text = read(*services);
      upper = ToUpperCopy(text);
    });
    return wantUpper ? upper : text;
  }
};

// A braced GUID with its terminator, in UTF-16 bytes.
constexpr size_t kBracedGuidBytes = 78;
constexpr size_t kGuidUnits = 36;

}  // namespace

const std::u16string& ReadImageMd5(IEvalContext& context, const AccessorArgument& argument, bool upper) {
  // Side 0 reads the acting image's hash, any other side the target's.
  return context.GetImageMd5Text(argument.side == 0 ? 0 : 1, upper);
}

const std::u16string& ReadSideFileName(IEvalContext& context, const AccessorArgument& argument, bool upper) {
  return context.GetFileName(static_cast<uint32_t>(argument.side), upper);
}

const std::u16string& ReadSideExtension(IEvalContext& context, const AccessorArgument& argument, bool upper) {
  return context.GetExtension(static_cast<uint32_t>(argument.side), upper);
}

const std::u16string& ReadBufferOperation(IEvalContext& context, const AccessorArgument&, bool upper) {
  // Create-process events read the command line (field 10), AMSI events their buffer (50),
  // command-buffer events field 155, and every other class reads the empty text.
  switch (OperationClassOf(context)) {
    case kClassCreateProcess:
      return context.GetText(kFieldCommandLine, upper);
    case kClassAmsi:
      return context.GetText(kFieldAmsiBuffer, upper);
    case kClassCommandBuffer:
      return context.GetText(kFieldCommandBuffer, upper);
    default:
      return kEmptyText;
  }
}

const std::u16string& ReadMachineName(IEvalContext& context, const AccessorArgument&, bool upper) {
  // A function-local static, so all threads and contexts in the process share one cached machine
  // name.
  static ProcessText machineName;
  return machineName.Get(context.Services(), upper,
                         [](IControllerServices& services) { return services.GetMachineName(); });
}

const std::u16string& ReadWmiQuery(IEvalContext& context, const AccessorArgument&, bool upper) {
  // WMI monitor events keep their query in field 99, other events in field 64.
  return context.GetText(OperationClassOf(context) == kClassWmiMonitor ? kFieldWmiMonitorQuery : kFieldWmiQuery, upper);
}

const std::u16string& ReadProductGuid(IEvalContext& context, const AccessorArgument&, bool upper) {
  static ProcessText productGuid;
  return productGuid.Get(context.Services(), upper, [](IControllerServices& services) {
    return ProductGuidFromRegistryValue(services.ReadProductCodeValue());
  });
}

// The rule id has no text of its own to read: conditions on it read the
// empty text.
const std::u16string& ReadRuleId(IEvalContext&, const AccessorArgument&, bool) { return kEmptyText; }

bool ReadIsExePacker(IEvalContext& context, const AccessorArgument&, bool) {
  // Bit 35 of field 132: flags 0x800000000 give true, 0x2000000 (bit 25, macros) gives false.
  return (context.GetUInt64Value(kFieldAnalysisFlags) & kFlagExePacker) != 0;
}

bool ReadHasMacros(IEvalContext& context, const AccessorArgument&, bool) {
  return (context.GetUInt64Value(kFieldAnalysisFlags) & kFlagMacros) != 0;
}

// Removable and remote drives are external. A path whose root the service
// cannot see is asked again as the event's user (mapped drives).
bool ReadIsExternalPath(IEvalContext& context, const AccessorArgument& argument, bool) {
  IControllerServices* services = context.Services();
  if (services == nullptr) return false;
  const std::u16string& path = SidePath(context, argument.side);
  uint32_t type = services->GetDriveType(path);
  // A drive the service cannot see is asked again as the event's user, which is how mapped drives
  // are found.
  if (type == kDriveNoRootDirectory) type = services->GetDriveTypeAsEventUser(context.Event(), path);
  return type == kDriveRemovable || type == kDriveRemote;
}

bool ReadIsDriveRemote(IEvalContext& context, const AccessorArgument& argument, bool) {
  const std::optional<std::u16string_view> directory = GetDirectoryPart(SidePath(context, argument.side));
  if (!directory) return false;
  std::u16string_view part = *directory;
  if (part.starts_with(u"\\\\?\\") || part.starts_with(u"\\??\\")) part.remove_prefix(4);
  // A directory of just "\\" is two units long and does not count; "\\srv\share" does.
  return part.starts_with(u"UNC\\") || (part.size() > 2 && part.starts_with(u"\\\\"));
}

bool ReadIsSessionRemote(IEvalContext& context, const AccessorArgument& argument, bool) {
  IControllerServices* services = context.Services();
  if (services == nullptr) return false;
  // A session whose remoteness the service cannot tell counts as not remote.
  return services->IsProcessSessionRemote(SideProcessKey(context, argument.side)).value_or(false);
}

bool ReadProtocolsMatch(IEvalContext& context, const AccessorArgument&, bool) {
  // Both start at 0, which is what gets compared when the getter does not set a value.
  uint32_t expected = 0;
  uint32_t detected = 0;
  GetUInt32Value(context.Event(), kFieldProtocolExpected, expected);
  GetUInt32Value(context.Event(), kFieldProtocolDetected, detected);
  return expected == detected;
}

bool ReadInternalNameMatch(IEvalContext& context, const AccessorArgument&, bool) {
  return context.InternalNameMatches();
}

bool ReadInternalExtensionMatch(IEvalContext& context, const AccessorArgument&, bool) {
  return context.InternalExtensionMatches();
}

bool ReadIsHiddenFile(IEvalContext& context, const AccessorArgument& argument, bool) {
  IControllerServices* services = context.Services();
  // Only sides 0 and 1 are asked; it reads the raw image or target path, not the canonical one
  // SidePath uses.
  if (services == nullptr || (argument.side != 0 && argument.side != 1)) return false;
  const std::u16string& path = context.GetText(argument.side == 0 ? kFieldImagePath : kFieldTargetPath, false);
  if (path.empty()) return false;
  const std::optional<uint32_t> attributes = services->GetFileAttributes(path);
  // Attributes the service cannot read count as not hidden.
  return attributes && (*attributes & kFileAttributeHidden) != 0;
}

// A session login carries whether its address is local; other events
// whether theirs is public.
bool ReadIsPublicAddress(IEvalContext& context, const AccessorArgument&, bool) {
  uint8_t flag = 0;
  if (OperationClassOf(context) == kClassSessionLogin) {
    // A login's flag says local, so it is inverted: 0 means public; other events store the public
    // flag directly.
    GetBoolValue(context.Event(), kFieldSessionLoginLocal, flag);
    return flag == 0;
  }
  GetBoolValue(context.Event(), kFieldAddressPublic, flag);
  return flag != 0;
}

uint32_t ReadZero(IEvalContext&, const AccessorArgument&, bool) { return 0; }

uint32_t RegistryActionOf(uint32_t operationType) {
  // The behaviour controller's table; its -1 for none is 0xFFFFFFFF here.
  return static_cast<uint32_t>(Controller::MapRegistryActionCode(operationType));
}

uint32_t ReadRegistryAction(IEvalContext& context, const AccessorArgument&, bool) {
  return RegistryActionOf(context.OperationType());
}

int32_t ReadDeviceTypeFromPath(IEvalContext& context, const AccessorArgument& argument, bool) {
  IControllerServices* services = context.Services();
  // Without services the device type is reported as unknown rather than asked.
  if (services == nullptr) return static_cast<int32_t>(kDriveUnknown);
  return services->GetPathDeviceType(SidePath(context, argument.side));
}

uint32_t ReadOperationClass(IEvalContext& context, const AccessorArgument&, bool) {
  return static_cast<uint32_t>(OperationClassOf(context));
}

uint32_t ReadDetectionId(IEvalContext& context, const AccessorArgument&, bool) {
  uint32_t code = kFieldDetectionId;
  // Exploit and script-exploit events keep their detection id in field 146, DPIF matches in 168,
  // all others in 126.
  switch (OperationClassOf(context)) {
    case kClassExploit:
    case kClassScriptExploit:
      code = kFieldExploitDetectionId;
      break;
    case kClassDpifMatch:
      code = kFieldDpifDetectionId;
      break;
    default:
      break;
  }
  uint32_t id = 0;
  GetUInt32Value(context.Event(), code, id);
  return id;
}

uint32_t ReadEntityFlags(IEvalContext& context, const AccessorArgument& argument, bool) {
  return context.GetEntityFlags(argument.side);
}

uint64_t ReadProcessKey(IEvalContext& context, const AccessorArgument& argument, bool) {
  return SideProcessKey(context, argument.side);
}

TagSet ReadEntityTags(IEvalContext& context, const AccessorArgument& argument, bool) {
  return context.GetTags(argument.side);
}

uint32_t ReadCountedTags(IEvalContext& context, const AccessorArgument& argument, bool) {
  return context.CountTags(argument.side, argument.key);
}

uint32_t ReadHasTag(IEvalContext& context, const AccessorArgument& argument, bool) {
  // The tag test is returned as 1 or 0 because this accessor yields a number.
  return context.HasTag(argument.side, argument.key) ? 1 : 0;
}

std::u16string ProductGuidFromRegistryValue(std::span<const uint8_t> bytes) {
  // 78 bytes are 39 UTF-16 units: an opening brace, 36 GUID characters, a closing brace and a
  // terminator; any other length gives the empty text.
  if (bytes.size() != kBracedGuidBytes) return {};
  std::u16string guid;
  guid.reserve(kGuidUnits);
  // Starting at unit 1 skips the brace; unit 36 reads bytes 72 and 73, so the closing brace and
  // terminator are left out.
  for (size_t unit = 1; unit <= kGuidUnits; ++unit) {
    // Units are little-endian: unit 1 is byte 2 plus byte 3 shifted up by 8.
    guid.push_back(static_cast<char16_t>(bytes[2 * unit] | (bytes[2 * unit + 1] << 8)));
  }
  return guid;
}

}  // namespace Vexo::Ioa
