/*
 * LsaGetLogonSessionData copies the matching session while holding the machine lock. It then
 * builds a single calloc block holding the structure, the binary SID and three UTF-16 texts, so
 * LsaFreeReturnBuffer releases all of it with one free. LogonLuidValue and LogonLuidOf convert
 * between a LUID and a 64-bit id, with HighPart as the upper 32 bits. TokenStatisticsOf fills a
 * token's statistics and falls back to the system logon for a token whose logon id is 0.
 */
#include "platform/os/logon_sessions.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/os/binary_sid.h"
#include "platform/os/machine_state.h"

namespace Vexo::Os {
namespace {

// Casting HighPart through uint32_t stops a negative value from sign-extending. For example,
// HighPart 1 and LowPart 0x3E7 give 0x1000003E7.
uint64_t LogonLuidValue(const LUID& luid) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

LUID LogonLuidOf(uint64_t value) {
  return LUID{static_cast<DWORD>(value), static_cast<LONG>(static_cast<uint32_t>(value >> 32))};
}

// The session the machine lists, or the system's logon.
std::optional<LogonSessionEntry> FindLogonSession(const SimMachineModel& model, uint64_t id) {
  // Listed sessions are checked first, so a listed entry with id 0x3E7 takes the place of the
  // built-in one.
  for (const LogonSessionEntry& session : model.logonSessions) {
    if (session.id == id) return session;
  }
  if (id == SYSTEM_LOGON_ID) {
    return LogonSessionEntry{.id = SYSTEM_LOGON_ID,
                             .logonType = 0,
                             .userSid = u"S-1-5-18",
                             .userName = u"SYSTEM",
                             .domain = u"NT AUTHORITY",
                             .sessionId = 0};
  }
  return std::nullopt;
}

}  // namespace

NTSTATUS LsaGetLogonSessionData(LUID* logonId, PSECURITY_LOGON_SESSION_DATA* sessionData) {
  if (logonId == nullptr || sessionData == nullptr) return STATUS_INVALID_PARAMETER_LSA;
  *sessionData = nullptr;
  std::optional<LogonSessionEntry> session;
  {
    // The lock covers only the lookup; the session is copied, so the rest of the call runs
    // unlocked.
    Detail::MachineLock machine;
    session = FindLogonSession(machine->model, LogonLuidValue(*logonId));
  }
  if (!session) return STATUS_NO_SUCH_LOGON_SESSION;
  const std::optional<Detail::BinarySid> sid =
      session->userSid.empty() ? std::nullopt : Detail::BinarySid::FromText(session->userSid);
  const std::u16string texts[] = {session->userName, session->domain, u"Negotiate"};
  // One block: the structure, the SID, then the three texts with their
  // terminators.
  size_t size = sizeof(SECURITY_LOGON_SESSION_DATA) + (sid ? sid->Size() : 0);
  for (const std::u16string& text : texts) size += (text.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<BYTE*>(std::calloc(1, size));
  if (block == nullptr) return static_cast<NTSTATUS>(0xC0000017);  // STATUS_NO_MEMORY
  auto* data = new (block) SECURITY_LOGON_SESSION_DATA{};
  BYTE* next = block + sizeof(SECURITY_LOGON_SESSION_DATA);
  if (sid) {
    std::memcpy(next, sid->Data(), sid->Size());
    data->Sid = next;
    next += sid->Size();
  }
  LSA_UNICODE_STRING* fields[] = {&data->UserName, &data->LogonDomain, &data->AuthenticationPackage};
  for (size_t index = 0; index < std::size(texts); ++index) {
    const size_t bytes = texts[index].size() * sizeof(char16_t);
    std::memcpy(next, texts[index].data(), bytes);
    *fields[index] = LSA_UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(char16_t)),
                                        reinterpret_cast<WCHAR*>(next)};
    next += bytes + sizeof(char16_t);
  }
  data->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  data->LogonId = LogonLuidOf(session->id);
  data->LogonType = session->logonType;
  data->Session = session->sessionId;
  *sessionData = data;
  return STATUS_SUCCESS;
}

NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
  std::free(buffer);
  return STATUS_SUCCESS;
}

TOKEN_STATISTICS TokenStatisticsOf(const Detail::TokenData& token, uint64_t tokenId) {
  TOKEN_STATISTICS statistics{};
  statistics.TokenId = LogonLuidOf(tokenId);
  // A token with logon id 0 reports the system logon, 0x3E7.
  statistics.AuthenticationId = LogonLuidOf(token.logonId != 0 ? token.logonId : SYSTEM_LOGON_ID);
  statistics.ExpirationTime = INT64_MAX;
  statistics.TokenType = token.type;
  statistics.ImpersonationLevel = token.level;
  return statistics;
}

}  // namespace Vexo::Os
