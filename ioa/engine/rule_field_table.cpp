/*
 * Holds the fixed table of every rule field and the lookup by id. Each row gives a field's id, its
 * name (empty for some rows), its value type, where the value comes from, a relative read cost and
 * whether a reference to it carries a side selector. A row either holds a real event field code,
 * so the value is read from the event, or holds kComputed with a ComputedAccessor that derives the
 * value. RuleFieldTable hands out the whole constant array, and FindRuleField scans it for one id;
 * neither changes the table.
 */
#include "ioa/engine/rule_field_table.h"

#include "ioa/engine/computed_values.h"
#include "ioa/engine/engine_trace.h"

namespace Vexo::Ioa {

namespace {

// Each Reads overload picks the one ComputedAccessor member to set from the accessor's value type,
// using a designated initializer, so every other member keeps its nullptr default. For example,
// ReadImageMd5 passed as a text accessor yields an accessor whose text member is set and whose
// boolean, int32 and other members are null, so a reader of a row must look at the member that
// matches the row's type column.
constexpr ComputedAccessor Reads(ValueAccessor<bool> accessor) { return {.boolean = accessor}; }
constexpr ComputedAccessor Reads(ValueAccessor<int32_t> accessor) { return {.int32 = accessor}; }
constexpr ComputedAccessor Reads(ValueAccessor<uint32_t> accessor) { return {.uint32 = accessor}; }
constexpr ComputedAccessor Reads(ValueAccessor<uint64_t> accessor) { return {.uint64 = accessor}; }
constexpr ComputedAccessor Reads(ValueAccessor<std::u16string> accessor) { return {.text = accessor}; }
// No overload here takes a uint16_t accessor, so no row of this table sets the uint16 member; the
// one computed UInt16 row, SessionID, is marked kBuiltApart instead.
constexpr ComputedAccessor Reads(ValueAccessor<TagSet> accessor) { return {.tagSet = accessor}; }

// An all-null accessor for rows read from the event: such rows hold a real field code, so
// IsComputed is false for them and their accessor carries nothing.
constexpr ComputedAccessor kEventField{};
// Equal in value to kEventField; the separate name marks computed rows (SessionID, IsLike, Count)
// whose value is built apart rather than through an accessor. Because both constants are all-null,
// the accessor alone cannot tell such a row from an event row; the fieldCode column can, since
// these rows hold kComputed.
constexpr ComputedAccessor kBuiltApart{};
// A short alias that keeps the field-code column aligned; a row holding it makes IsComputed true.
// For example, ParentMd5 holds kComputed and reads through ReadImageMd5, while ParentPath holds
// field code 7 and is read from the event.
constexpr uint32_t kComputed = kComputedField;
// Marks rows whose reference carries a side selector. The paired rows differ in their source:
// ParentPath (id 3) reads event field 7 and ChildPath (id 5003) reads field 9, while ParentMd5
// (27) and ChildMd5 (5027) share ReadImageMd5, and LoggedUser reads field 22 under both ids 2 and
// 5002. Not every side row has a 5000 row: IsExternalPath (24) has none, so 5024 finds nothing.
constexpr bool kSide = true;
// Rows without a side selector; none of their ids has a counterpart at id + 5000 in the table.
constexpr bool kNoSide = false;

using enum ValueType;

// clang-format off
constexpr RuleField kRuleFields[] = {
  // id    name                      type    event field  accessor                             cost side
  {3,    u"ParentPath",              Text,   7,    kEventField,                                 20,  kSide},
  {1,    u"CommandLine",             Text,   10,   kEventField,                                 100, kNoSide},
  {2,    u"LoggedUser",              Text,   22,   kEventField,                                 20,  kSide},
  {28,   u"RemoteHost",              Text,   165,  kEventField,                                 20,  kNoSide},
  {14,   u"AmsiScript",              Text,   48,   kEventField,                                 1,   kNoSide},
  {15,   u"AmsiBuffer",              Text,   50,   kEventField,                                 1,   kNoSide},
  {19,   u"Signer",                  Text,   127,  kEventField,                                 1,   kNoSide},
  {21,   u"RegistryKey",             Text,   8,    kEventField,                                 1,   kNoSide},
  {22,   u"RegistryValue",           Text,   178,  kEventField,                                 1,   kNoSide},
  {60,   u"PipeName",                Text,   153,  kEventField,                                 1,   kNoSide},
  {65,   u"RedirectionParent",       Text,   43,   kEventField,                                 1,   kNoSide},
  {40,   u"UserSID",                 Text,   66,   kEventField,                                 1,   kNoSide},
  {41,   u"UserName",                Text,   67,   kEventField,                                 1,   kNoSide},
  {42,   u"UserDomain",              Text,   68,   kEventField,                                 1,   kNoSide},
  {94,   u"SessionDomain",           Text,   138,  kEventField,                                 1,   kNoSide},
  {43,   u"SvcCommandLine",          Text,   83,   kEventField,                                 1,   kNoSide},
  {44,   u"SvcAccount",              Text,   84,   kEventField,                                 1,   kNoSide},
  {45,   u"OriginMachineName",       Text,   12,   kEventField,                                 1,   kNoSide},
  {46,   u"OriginMachineIP",         Text,   11,   kEventField,                                 1,   kNoSide},
  {81,   u"UserNameDomain",          Text,   13,   kEventField,                                 1,   kNoSide},
  {47,   u"TaskContent",             Text,   115,  kEventField,                                 1,   kNoSide},
  {49,   u"LogonAuth",               Text,   112,  kEventField,                                 1,   kNoSide},
  {50,   u"PrivList",                Text,   118,  kEventField,                                 1,   kNoSide},
  {51,   u"LogonProcess",            Text,   106,  kEventField,                                 1,   kNoSide},
  {55,   u"DeviceUidName",           Text,   38,   kEventField,                                 1,   kNoSide},
  {56,   u"DeviceClassName",         Text,   40,   kEventField,                                 1,   kNoSide},
  {57,   u"DeviceFriendlyName",      Text,   41,   kEventField,                                 1,   kNoSide},
  {58,   u"DeviceIdName",            Text,   39,   kEventField,                                 1,   kNoSide},
  {74,   u"InternalName",            Text,   128,  kEventField,                                 1,   kNoSide},
  {66,   u"AttackerIp",              Text,   173,  kEventField,                                 1,   kNoSide},
  {68,   u"HttpHeader",              Text,   175,  kEventField,                                 1,   kNoSide},
  {25,   u"SignTrusted",             Bool,   130,  kEventField,                                 1,   kNoSide},
  {32,   u"ProxyConnection",         Bool,   31,   kEventField,                                 1,   kNoSide},
  {64,   u"IsRedirected",            Bool,   42,   kEventField,                                 1,   kNoSide},
  {62,   u"URLMatch",                Bool,   122,  kEventField,                                 1,   kNoSide},
  {59,   u"WMIOpType",               Bool,   55,   kEventField,                                 1,   kNoSide},
  {67,   u"HttpMethod",              UInt8,  174,  kEventField,                                 1,   kNoSide},
  {9,    u"LocalPort",               UInt16, 158,  kEventField,                                 1,   kNoSide},
  {10,   u"RemotePort",              UInt16, 159,  kEventField,                                 1,   kNoSide},
  {13,   u"ErrorCode",               Int32,  137,  kEventField,                                 1,   kNoSide},
  {11,   u"Direction",               UInt32, 156,  kEventField,                                 1,   kNoSide},
  {12,   u"SessionType",             UInt32, 136,  kEventField,                                 1,   kNoSide},
  {16,   u"OperationFlags",          UInt32, 177,  kEventField,                                 1,   kNoSide},
  {17,   u"",                        UInt32, 146,  kEventField,                                 1,   kNoSide},
  {20,   u"Classification",          UInt32, 125,  kEventField,                                 1,   kNoSide},
  {31,   u"ConnectionState",         UInt32, 30,   kEventField,                                 1,   kNoSide},
  {33,   u"ProtocolExpected",        UInt32, 32,   kEventField,                                 1,   kNoSide},
  {34,   u"ProtocolDetected",        UInt32, 33,   kEventField,                                 1,   kNoSide},
  {35,   u"CipherType",              UInt32, 34,   kEventField,                                 1,   kNoSide},
  {36,   u"ContentEncoding",         UInt32, 35,   kEventField,                                 1,   kNoSide},
  {37,   u"TransportProtocol",       UInt32, 36,   kEventField,                                 1,   kNoSide},
  {48,   u"TaskOp",                  UInt32, 117,  kEventField,                                 1,   kNoSide},
  {54,   u"DeviceType",              UInt32, 37,   kEventField,                                 1,   kNoSide},
  {61,   u"PipeMode",                UInt32, 154,  kEventField,                                 1,   kNoSide},
  {72,   u"IntegrityLevel",          UInt32, 124,  kEventField,                                 1,   kNoSide},
  {73,   u"Entropy",                 UInt32, 176,  kEventField,                                 1,   kNoSide},
  {30,   u"BytesReceived",           UInt64, 161,  kEventField,                                 1,   kNoSide},
  {29,   u"BytesSend",               UInt64, 160,  kEventField,                                 1,   kNoSide},
  {82,   u"CmdBuffer",               Text,   155,  kEventField,                                 1,   kNoSide},
  {86,   u"SignIsBadDigest",         Bool,   131,  kEventField,                                 1,   kNoSide},
  {87,   u"SignFingerprint",         Text,   134,  kEventField,                                 20,  kNoSide},
  {88,   u"IsSigned",                Bool,   129,  kEventField,                                 1,   kNoSide},
  {84,   u"JA4Fingerprint",          Text,   45,   kEventField,                                 1,   kNoSide},
  {85,   u"JA4SFingerprint",         Text,   46,   kEventField,                                 1,   kNoSide},
  {27,   u"ParentMd5",               Text,   kComputed, Reads(&ReadImageMd5),                   20,  kSide},
  {4,    u"ParentFileName",          Text,   kComputed, Reads(&ReadSideFileName),               20,  kSide},
  {5,    u"FileExt",                 Text,   kComputed, Reads(&ReadSideExtension),              21,  kSide},
  {53,   u"BufferOp",                Text,   kComputed, Reads(&ReadBufferOperation),            20,  kNoSide},
  {52,   u"MachineName",             Text,   kComputed, Reads(&ReadMachineName),                20,  kNoSide},
  {39,   u"WMIQuery",                Text,   kComputed, Reads(&ReadWmiQuery),                   20,  kNoSide},
  {80,   u"ProductGUID",             Text,   kComputed, Reads(&ReadProductGuid),                40,  kNoSide},
  {92,   u"RuleID",                  Text,   kComputed, Reads(&ReadRuleId),                     1,   kNoSide},
  {23,   u"IsExePacker",             Bool,   kComputed, Reads(&ReadIsExePacker),                1,   kNoSide},
  {38,   u"HasMacros",               Bool,   kComputed, Reads(&ReadHasMacros),                  1,   kNoSide},
  {24,   u"IsExternalPath",          Bool,   kComputed, Reads(&ReadIsExternalPath),             500, kSide},
  {71,   u"IsDriveRemote",           Bool,   kComputed, Reads(&ReadIsDriveRemote),              500, kSide},
  {93,   u"IsSessionRemote",         Bool,   kComputed, Reads(&ReadIsSessionRemote),            500, kSide},
  {75,   u"ALProtocolsMatch",        Bool,   kComputed, Reads(&ReadProtocolsMatch),             5,   kNoSide},
  {77,   u"InternalFileNameMatch",   Bool,   kComputed, Reads(&ReadInternalNameMatch),          31,  kNoSide},
  {78,   u"InternalFileExtMatch",    Bool,   kComputed, Reads(&ReadInternalExtensionMatch),     30,  kNoSide},
  {83,   u"IsHiddenFile",            Bool,   kComputed, Reads(&ReadIsHiddenFile),               20,  kSide},
  {69,   u"IPPublic",                Bool,   kComputed, Reads(&ReadIsPublicAddress),            2,   kNoSide},
  {89,   u"ThreadID",                UInt32, kComputed, Reads(&ReadZero),                       2,   kNoSide},
  {91,   u"ProcessTreeID",           UInt32, kComputed, Reads(&ReadZero),                       2,   kNoSide},
  {90,   u"SessionID",               UInt16, kComputed, kBuiltApart,                            2,   kNoSide},
  {95,   u"IsLike",                  Bool,   kComputed, kBuiltApart,                            100, kNoSide},
  {98,   u"RegistryAction",          UInt32, kComputed, Reads(&ReadRegistryAction),             1,   kNoSide},
  {70,   u"DeviceTypeFromPath",      Int32,  kComputed, Reads(&ReadDeviceTypeFromPath),         1,   kSide},
  {0,    u"Operation",               UInt32, kComputed, Reads(&ReadOperationClass),             1,   kNoSide},
  {18,   u"DetectionId",             UInt32, kComputed, Reads(&ReadDetectionId),                1,   kNoSide},
  {6,    u"",                        UInt32, kComputed, Reads(&ReadEntityFlags),                1,   kSide},
  {79,   u"Count",                   UInt32, kComputed, kBuiltApart,                            100, kNoSide},
  {26,   u"ParentPid",               UInt64, kComputed, Reads(&ReadProcessKey),                 1,   kSide},
  {7,    u"",                        TagSet, kComputed, Reads(&ReadEntityTags),                 100, kSide},
  {8,    u"",                        UInt32, kComputed, Reads(&ReadCountedTags),                100, kSide},
  {63,   u"",                        UInt32, kComputed, Reads(&ReadHasTag),                     100, kSide},
  {5003, u"ChildPath",               Text,   9,    kEventField,                                 20,  kSide},
  {5002, u"LoggedUser",              Text,   22,   kEventField,                                 20,  kSide},
  {5027, u"ChildMd5",                Text,   kComputed, Reads(&ReadImageMd5),                   20,  kSide},
  {5004, u"ChildFileName",           Text,   kComputed, Reads(&ReadSideFileName),               20,  kSide},
  {5026, u"ChildPid",                UInt64, kComputed, Reads(&ReadProcessKey),                 1,   kSide},
};
// clang-format on

}  // namespace

// Hands out the whole static array; the rows live for the program's lifetime, so the span and any
// row pointer taken from it stay valid. Row order is the order FindRuleField searches.
std::span<const RuleField> RuleFieldTable() { return kRuleFields; }

// A linear scan of about a hundred rows, comparing by id alone. The first matching row in stored
// order is the answer, so a later row given an id already in use would never be found.
const RuleField* FindRuleField(uint32_t id) {
  for (const RuleField& row : kRuleFields) {
    // The pointer points into the constant table itself, not at a copy, so callers may keep it.
    if (row.id == id) return &row;
  }
  // Misses are traced only below kOtherSideOffset. Looking up 96 logs a warning under the rules
  // trace flag and answers null, while looking up 5024, the other side of IsExternalPath, which
  // has no row, answers null without a trace.
  if (id < kOtherSideOffset) {
    EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceUnknownRuleField, "no rule field of id {}",
                          id);
  }
  // Null is the only sign of an unknown id, so callers must check it before reading the row.
  return nullptr;
}

}  // namespace Vexo::Ioa
