// Accessors of the computed rule fields: how each derived variable is read
// from the evaluation context.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ioa/engine/eval_context.h"
#include "ioa/engine/value_type.h"

namespace Vexo::Ioa {

// Texts.
const std::u16string& ReadImageMd5(IEvalContext& context, const AccessorArgument& argument, bool upper);
const std::u16string& ReadSideFileName(IEvalContext& context, const AccessorArgument& argument, bool upper);
const std::u16string& ReadSideExtension(IEvalContext& context, const AccessorArgument& argument, bool upper);
const std::u16string& ReadBufferOperation(IEvalContext& context, const AccessorArgument& argument, bool upper);
const std::u16string& ReadMachineName(IEvalContext& context, const AccessorArgument& argument, bool upper);
const std::u16string& ReadWmiQuery(IEvalContext& context, const AccessorArgument& argument, bool upper);
const std::u16string& ReadProductGuid(IEvalContext& context, const AccessorArgument& argument, bool upper);
const std::u16string& ReadRuleId(IEvalContext& context, const AccessorArgument& argument, bool upper);

// Booleans.
bool ReadIsExePacker(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadHasMacros(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadIsExternalPath(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadIsDriveRemote(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadIsSessionRemote(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadProtocolsMatch(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadInternalNameMatch(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadInternalExtensionMatch(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadIsHiddenFile(IEvalContext& context, const AccessorArgument& argument, bool upper);
bool ReadIsPublicAddress(IEvalContext& context, const AccessorArgument& argument, bool upper);

// Numbers.
uint32_t ReadZero(IEvalContext& context, const AccessorArgument& argument, bool upper);
uint32_t ReadRegistryAction(IEvalContext& context, const AccessorArgument& argument, bool upper);
int32_t ReadDeviceTypeFromPath(IEvalContext& context, const AccessorArgument& argument, bool upper);
uint32_t ReadOperationClass(IEvalContext& context, const AccessorArgument& argument, bool upper);
uint32_t ReadDetectionId(IEvalContext& context, const AccessorArgument& argument, bool upper);
uint32_t ReadEntityFlags(IEvalContext& context, const AccessorArgument& argument, bool upper);
uint64_t ReadProcessKey(IEvalContext& context, const AccessorArgument& argument, bool upper);

// Entity state.
TagSet ReadEntityTags(IEvalContext& context, const AccessorArgument& argument, bool upper);
uint32_t ReadCountedTags(IEvalContext& context, const AccessorArgument& argument, bool upper);
uint32_t ReadHasTag(IEvalContext& context, const AccessorArgument& argument, bool upper);

// The registry action of an operation type (0xFFFFFFFF when it is none), by
// the table of controller/util/config/registry_action_code.
uint32_t RegistryActionOf(uint32_t operationType);

// The product GUID of the raw "ProductCodeMSI" value: the 36 characters after
// the opening brace when the value holds exactly 78 bytes (a braced GUID and
// its terminator), else the empty text.
std::u16string ProductGuidFromRegistryValue(std::span<const uint8_t> bytes);

}  // namespace Vexo::Ioa
