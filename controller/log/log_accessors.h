// What the log writers read of an operation beyond its own getters: the
// registry value text of a registry operation, the texts of account, group,
// logon and task events, and the zero-trust test of a record state.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Vexo::Controller {

class COperationInfoBase;

// The registry value of the operation's event (type, data, size) as text in
// the given number form (the flags of FormatRegistryValueText); empty
// without an event or a value.
std::u16string GetRegistryValueText(COperationInfoBase& operation, int32_t mode);

// Texts of the account, group, service, logon and task events, each named by
// the notification value that fills it. Every other event, and an operation
// without an event, answers the empty text.
std::u16string GetWmiSid(const COperationInfoBase& operation);
std::u16string GetWmiName(const COperationInfoBase& operation);
std::u16string GetWmiDomain(const COperationInfoBase& operation);
std::u16string GetWmiStatus(const COperationInfoBase& operation);
// "Domain", a backslash and "Name".
std::u16string GetWmiAccount(const COperationInfoBase& operation);
std::u16string GetWmiGroupName(const COperationInfoBase& operation);
std::u16string GetWmiMemberSid(const COperationInfoBase& operation);
// The group member's account looked up from its SID: domain\user.
std::u16string GetWmiMemberAccount(const COperationInfoBase& operation);
std::u16string GetWmiRemoteMachine(const COperationInfoBase& operation);
std::u16string GetWmiProcess(const COperationInfoBase& operation);
std::u16string GetWmiRemotePort(const COperationInfoBase& operation);
std::u16string GetWmiTaskName(const COperationInfoBase& operation);
std::u16string GetWmiTaskContent(const COperationInfoBase& operation);
std::u16string GetWmiMachineName(const COperationInfoBase& operation);
std::u16string GetWmiPrivilegeList(const COperationInfoBase& operation);

// The MD5 of the file record the operation's verdict is kept in: its own
// file-object record when it works on a file object and has one, else its
// object record; zeros without either.
std::array<uint8_t, 16> OperationRecordMd5(COperationInfoBase& operation);

// Stores the result code the operation's line reports, and takes the record
// state the line reports once: the state byte of the operation's own file
// record when it uses one, else of its object file record, else 0. The
// controller's stop completes its waiting operations with code 0x10.
void SetOperationResultCode(COperationInfoBase& operation, int32_t code);

// Whether a line may be written for the operation under the zero-trust rule
// with the given record state: never for states 1 and 8; always with item
// 0x04009079 on; otherwise by the notification analysis profile for the
// states and record flags that ask it, by the hash knowledge of the file's
// MD5, and last by the state-gated feature switches.
bool IsRecordStateAccepted(COperationInfoBase& operation, uint8_t recordState);

// The state-gated feature switches: item 0x03070001 on, and for state 7 item
// 0x03070004 on, for state 6 item 0x03070008 on; every other state false.
// An item that cannot be read counts as off.
bool IsFeatureEnabledForKind(uint8_t recordState);

}  // namespace Vexo::Controller
