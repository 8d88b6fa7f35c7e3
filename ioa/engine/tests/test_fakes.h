// Stand-ins for the rule set being loaded and for the controller's services.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ioa/engine/controller_services.h"
#include "ioa/engine/rule_set_tables.h"

namespace Vexo::Ioa::Testing {

// Answers named lists from namedLists and records key readers, so a test can preload lists and
// then check what a parse registered.
class FakeRuleSetTables final : public IRuleSetTables {
 public:
  bool CopyNamedList(uint32_t listId, std::vector<std::u16string>& out) override {
    // An id never set inserts an empty list, so the copy comes out empty and the call still
    // succeeds.
    out = namedLists[listId];
    return true;
  }
  void AddKeyReader(uint32_t conditionId, uint32_t key) override { keyReaders.emplace_back(conditionId, key); }

  std::map<uint32_t, std::vector<std::u16string>> namedLists;
  std::vector<std::pair<uint32_t, uint32_t>> keyReaders;  // {condition, key} in order
};

// Each service returns the field a test preset. All but GetMachineName, ReadProductCodeValue and
// GetPathDeviceType also log the path or process id asked about, in call order.
class FakeControllerServices final : public IControllerServices {
 public:
  std::u16string GetMachineName() override { return machineName; }
  std::vector<uint8_t> ReadProductCodeValue() override { return productCodeValue; }
  uint32_t GetDriveType(std::u16string_view path) override {
    drivePaths.emplace_back(path);
    return driveType;
  }
  // Logged apart from drivePaths, so a test can tell which of the two drive queries ran.
  uint32_t GetDriveTypeAsEventUser(IRuleEvent&, std::u16string_view path) override {
    userDrivePaths.emplace_back(path);
    return driveTypeAsUser;
  }
  int32_t GetPathDeviceType(std::u16string_view) override { return pathDeviceType; }
  std::optional<uint32_t> GetFileAttributes(std::u16string_view path) override {
    attributePaths.emplace_back(path);
    return fileAttributes;
  }
  std::optional<bool> IsProcessSessionRemote(uint64_t processId) override {
    sessionProcessIds.push_back(processId);
    return sessionRemote;
  }
  bool RequestGoodwareClassification(std::u16string_view path, uint32_t, std::array<uint8_t, 16>& digest) override {
    goodwarePaths.emplace_back(path);
    // The digest is reset before the check, so a false answer never leaves the caller's earlier
    // bytes in it.
    digest = {};
    if (!goodwareDigest) return false;
    digest = *goodwareDigest;
    return true;
  }

  std::u16string machineName;
  std::vector<uint8_t> productCodeValue;
  // Both drive answers are kDriveFixed until a test sets them.
  uint32_t driveType = kDriveFixed;
  uint32_t driveTypeAsUser = kDriveFixed;
  int32_t pathDeviceType = 0;
  // Left empty, the attribute and session queries answer with no value.
  std::optional<uint32_t> fileAttributes;
  std::optional<bool> sessionRemote;
  std::optional<std::array<uint8_t, 16>> goodwareDigest;  // none: the service gives no answer

  std::vector<std::u16string> drivePaths;
  std::vector<std::u16string> userDrivePaths;
  std::vector<std::u16string> attributePaths;
  std::vector<uint64_t> sessionProcessIds;
  std::vector<std::u16string> goodwarePaths;
};

}  // namespace Vexo::Ioa::Testing
