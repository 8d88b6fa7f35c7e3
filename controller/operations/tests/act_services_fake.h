// A recording stand-in of what the registry, network, session and report
// acts reach beyond the operation (the trackers, the watchers, the history,
// the behaviour object, drives, the pending hashes and the log side).
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "controller/events/closed_connection_record.h"
#include "controller/operations/act_services.h"

namespace OperationsTest {

// Answers come from the public fields below, and most calls are appended to `calls` as text lines
// that tests compare with an exact expected sequence, such as u"RecordConnectionAttempt ALICE".
class FakeNetworkAttackTracker final : public Vexo::Controller::NetworkAttackTrackerPort {
 public:
  uint8_t Mode() override { return mode; }
  // An exact, case-sensitive match against allowedSources.
  bool IsAllowedSource(std::u16string_view address) override {
    for (const std::u16string& allowed : allowedSources) {
      if (allowed == address) return true;
    }
    return false;
  }
  // Session sources go to their own list with key and time rather than to `calls`.
  void RecordSessionSource(uint64_t addressKey, int64_t now, std::u16string_view address) override {
    sessionSources.push_back({addressKey, now, std::u16string(address)});
  }
  uint32_t CountWrongLogin(std::u16string_view name, std::u16string_view address, uint64_t /*nameKey*/) override {
    calls.push_back(u"CountWrongLogin " + std::u16string(name) + u" " + std::u16string(address));
    return intrusionAnswer;
  }
  void RecordSourceLogin(uint64_t /*nameKey*/, int64_t /*now*/, std::u16string_view name) override {
    calls.push_back(u"RecordSourceLogin " + std::u16string(name));
  }
  uint32_t RecordConnectionAttempt(uint64_t /*nameKey*/, std::u16string_view name) override {
    calls.push_back(u"RecordConnectionAttempt " + std::u16string(name));
    return thresholdAnswer;
  }
  void AddBlockedSource(std::u16string_view address) override {
    calls.push_back(u"AddBlockedSource " + std::u16string(address));
  }
  bool IsResponseRaised() override { return responseRaised; }
  bool ApplyResponse(uint32_t response) override {
    // Only the last decimal digit of the response is recorded, so 12 and 2 both give
    // u"ApplyResponse 2".
    calls.push_back(u"ApplyResponse " + std::u16string(1, static_cast<char16_t>(u'0' + response % 10)));
    return responseApplies;
  }
  // An exact, case-sensitive match; the remote-start test blocks u"ALICE" and expects only that
  // account to match.
  bool IsBlockedAccount(std::u16string_view account) override {
    for (const std::u16string& blocked : blockedAccounts) {
      if (blocked == account) return true;
    }
    return false;
  }
  // The threshold is recorded by its last digit, followed by u" clear" or u" block"; the call
  // always returns 0.
  int32_t UpdateBlocks(uint32_t threshold, bool clearOnly) override {
    calls.push_back(u"UpdateBlocks " + std::u16string(1, static_cast<char16_t>(u'0' + threshold % 10)) +
                    (clearOnly ? u" clear" : u" block"));
    return 0;
  }

  struct SessionSource {
    uint64_t key;
    int64_t now;
    std::u16string address;
  };
  // Mode 1 is the default; the remote-start test sets 2 for the blocking mode, which changes the
  // log action it expects.
  uint8_t mode = 1;
  std::vector<std::u16string> allowedSources;
  std::vector<std::u16string> blockedAccounts;
  uint32_t intrusionAnswer = 0;
  uint32_t thresholdAnswer = 0;
  bool responseRaised = false;
  bool responseApplies = true;
  std::vector<SessionSource> sessionSources;
  std::vector<std::u16string> calls;
};

class FakeNetworkActivity final : public Vexo::Controller::NetworkActivityPort {
 public:
  void AddConnectionTraffic(const Vexo::Controller::ClosedConnectionRecord& entry, uint32_t flag) override {
    entries.push_back(entry);
    flags.push_back(flag);
  }
  std::vector<Vexo::Controller::ClosedConnectionRecord> entries;
  std::vector<uint32_t> flags;
};

// Construction installs this object as the process-wide ActServices and destruction restores the
// one it replaced, so instances must be destroyed in reverse order of creation; copying is deleted
// because a copy would restore the previous services a second time.
class FakeActServices final : public Vexo::Controller::ActServices {
 public:
  FakeActServices() { m_previous = Vexo::Controller::InstallActServices(this); }
  ~FakeActServices() override { Vexo::Controller::InstallActServices(m_previous); }
  FakeActServices(const FakeActServices&) = delete;
  FakeActServices& operator=(const FakeActServices&) = delete;

  // Clearing withTracker or withActivity makes the port absent, and the code under test receives
  // nullptr.
  Vexo::Controller::NetworkAttackTrackerPort* NetworkAttackTracker() override {
    return withTracker ? &tracker : nullptr;
  }
  Vexo::Controller::NetworkActivityPort* NetworkActivity() override { return withActivity ? &activity : nullptr; }
  // Records u"installed " or u"uninstalled " followed by the key path, and always reports success.
  bool QueueRegistryRecheck(bool installed, std::u16string_view keyPath) override {
    rechecks.push_back((installed ? u"installed " : u"uninstalled ") + std::u16string(keyPath));
    return true;
  }
  bool AddSessionEntry(uint32_t key, uint64_t validFrom) override {
    sessionEntries.push_back({key, validFrom});
    return true;
  }
  // Only processKey and imagePath are filled in; every other field of `facts` keeps what the
  // caller put there.
  bool FindHistoryProcess(uint64_t processId, Vexo::Controller::HistoryProcessOfAct& facts) override {
    const auto found = historyImages.find(processId);
    if (found == historyImages.end()) return false;
    facts.processKey = processId;
    facts.imagePath = found->second;
    return true;
  }
  uint8_t DetectionAction(uint32_t detectionId) override {
    const auto found = detectionActions.find(detectionId);
    return found != detectionActions.end() ? found->second : 0;
  }
  // The first ask is answered with driveType and every later one with driveTypeWithToken, whatever
  // the token; driveAsks records whether each ask carried a token.
  uint32_t DriveType(std::u16string_view /*path*/, Vexo::Os::HANDLE token) override {
    driveAsks.push_back(token != nullptr);
    return driveAsks.size() == 1 ? driveType : driveTypeWithToken;
  }
  bool IsHashPending(uint64_t pathKey) override { return pendingHashes.contains(pathKey); }
  void TrackPendingHash(uint64_t pathKey, const std::array<uint8_t, 16>& id) override { pendingHashes[pathKey] = id; }
  // Counts each call and hands out the same ownRecord every time, which is nullptr unless the test
  // sets it.
  Vexo::Controller::FileRecord* MakeOwnFileRecord() override {
    ownRecordsMade++;
    return ownRecord;
  }
  void WriteRemoteActionLines(Vexo::Controller::COperationInfoBase& /*operation*/) override { ++remoteActionLines; }
  void KeepDnsTunnelingHashes(Vexo::Controller::COperationInfoBase& /*operation*/) override { ++tunnelingHashes; }

  FakeNetworkAttackTracker tracker;
  FakeNetworkActivity activity;
  bool withTracker = true;
  bool withActivity = true;
  std::vector<std::u16string> rechecks;
  std::vector<std::pair<uint32_t, uint64_t>> sessionEntries;
  std::map<uint64_t, std::u16string> historyImages;
  std::map<uint32_t, uint8_t> detectionActions;
  uint32_t driveType = 3;
  uint32_t driveTypeWithToken = 3;  // the answer to every later ask
  std::vector<bool> driveAsks;
  // TrackPendingHash overwrites the stored id when the same path key is tracked again.
  std::map<uint64_t, std::array<uint8_t, 16>> pendingHashes;
  Vexo::Controller::FileRecord* ownRecord = nullptr;
  int ownRecordsMade = 0;
  int remoteActionLines = 0;
  int tunnelingHashes = 0;

 private:
  Vexo::Controller::ActServices* m_previous = nullptr;
};

}  // namespace OperationsTest
