// The host's process-information service and injector-configuration
// publisher: counted entries with the token of a staged process, closed
// with the last reference; the published document per item.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/stand_in_host.h"
#include "platform/os/machine.h"
#include "platform/os/security.h"

namespace Vexo::Host {
namespace {

constexpr char16_t kUserSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";

// The session of a token, or none when the handle is no token (any more).
std::optional<Os::DWORD> TokenSession(uint32_t token) {
  Os::DWORD session = 0;
  Os::DWORD returned = 0;
  if (Os::GetTokenInformation(reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(token)), Os::TokenSessionId, &session,
                              sizeof(session), &returned) == 0) {
    return std::nullopt;
  }
  return session;
}

std::vector<int64_t> ArgumentsOf(const StandInHost& host, const char* operation) {
  std::vector<int64_t> arguments;
  for (const HostCall& call : host.Log().CallsOf(operation)) {
    arguments.insert(arguments.end(), call.arguments.begin(), call.arguments.end());
  }
  return arguments;
}

TEST(ProcessInfoServiceTest, EntriesHoldTheProcessTokenUntilTheLastRelease) {
  const Os::SimMachineScope machine =
      Os::SimMachineBuilder()
          .User(kUserSid, u"alice", u"WS")
          .Process({.id = 4000, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 3, .userSid = kUserSid})
          .Install();
  StandInHost host;
  ProcessInfoService& service = host.ProcessInfo();

  HostProcessInfo* first = service.AcquireProcessInfo(4000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TokenSession(first->userToken), Os::DWORD{3});
  // A second caller shares the entry.
  HostProcessInfo* second = service.AcquireProcessInfo(4000);
  EXPECT_EQ(second, first);
  EXPECT_EQ(service.HeldCount(), 1u);
  // Processes the machine does not run have no entry.
  EXPECT_EQ(service.AcquireProcessInfo(4242), nullptr);
  EXPECT_EQ(service.AcquireProcessInfo(0), nullptr);

  const uint32_t token = first->userToken;
  service.ReleaseProcessInfo(first);
  EXPECT_EQ(TokenSession(token), Os::DWORD{3}) << "one reference is left";
  service.ReleaseProcessInfo(second);
  EXPECT_EQ(service.HeldCount(), 0u);
  EXPECT_EQ(TokenSession(token), std::nullopt) << "the token is closed with the last reference";
  // An entry the service did not hand out is left alone.
  HostProcessInfo foreign{};
  service.ReleaseProcessInfo(&foreign);

  EXPECT_EQ(ArgumentsOf(host, "HostProcessInfoService::AcquireProcessInfo"),
            (std::vector<int64_t>{4000, 4000, 4242, 0}));
  EXPECT_EQ(ArgumentsOf(host, "HostProcessInfoService::ReleaseProcessInfo"), (std::vector<int64_t>{4000, 4000}));
}

TEST(InjectorPublisherTest, KeepsTheDocumentOfEachItemUntilWithdrawn) {
  StandInHost host;
  InjectorPublisher& publisher = host.Injector();
  EXPECT_EQ(publisher.SetItem(0x01016100, "<InyectorConfig/>"), 0u);
  EXPECT_EQ(publisher.SetItem(0x01012100, "<Other/>"), 0u);
  EXPECT_EQ(publisher.Published(0x01016100), "<InyectorConfig/>");
  EXPECT_EQ(publisher.WithdrawItem(0x01016100), 0u);
  EXPECT_EQ(publisher.Published(0x01016100), std::nullopt);
  EXPECT_EQ(publisher.Published(0x01012100), "<Other/>");
  // A null document is refused and changes nothing.
  EXPECT_NE(publisher.SetItem(0x01012100, nullptr), 0u);
  EXPECT_EQ(publisher.Published(0x01012100), "<Other/>");

  const std::vector<HostCall> sets = host.Log().CallsOf("InjectorConfigPublisher::SetItem");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].arguments, std::vector<int64_t>{0x01016100});
  EXPECT_EQ(sets[0].name, u"<InyectorConfig/>");
  EXPECT_EQ(ArgumentsOf(host, "InjectorConfigPublisher::WithdrawItem"), std::vector<int64_t>{0x01016100});
}

}  // namespace
}  // namespace Vexo::Host
