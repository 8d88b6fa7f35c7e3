// Accounts as the session-login act and the log writers name them: the
// stored Microsoft-account identities of the machine, the user name a logon
// is counted under, and the class of an account SID of a WMI account event.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;

// Reads HKEY_USERS\S-1-5-18\Software\Microsoft\IdentityCRL\StoredIdentities:
// each identity name (a subkey) maps to the account of the SID that names
// its first subkey. Identities already stored stay.
void LoadStoredIdentities();
// Forgets every stored identity.
void ClearStoredIdentities();
// The account stored for an identity name (compared without regard to
// case); empty when none.
std::u16string FindStoredIdentity(std::u16string_view identity);

// The user a logon is counted under: for a logon without a domain, the
// account of a stored identity of that user name; otherwise (or without
// one) the user name with everything up to its last '\' removed.
std::u16string GetIdentityUserName(COperationInfoBase& operation);

// The class of the WMI account event's SID (9 well-known groups, 8
// administrators, else 7 or 6 by the account kind 0 or 1) stored into the
// event's account class; false, with nothing stored, for another account
// kind. The account kind (the event's "OperationType" flag) stays as it is,
// so that a second call (a line logged again) classifies alike.
bool ClassifyUserSid(COperationInfoBase& operation);

}  // namespace Vexo::Controller
