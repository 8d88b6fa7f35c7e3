// What the rule engine asks of the controller and the machine while it
// evaluates (the engine's IControllerServices): the machine name, the
// product code value, drive types and file attributes through the machine's
// own calls; the process tree and the goodware classification through the
// host services the library holds. Without those services the engine gets
// its neutral answers.
#pragma once

#include "ioa/engine/controller_services.h"

namespace Vexo::IoaController {

class EngineServices final : public Ioa::IControllerServices {
 public:
  std::u16string GetMachineName() override;
  std::vector<uint8_t> ReadProductCodeValue() override;
  uint32_t GetDriveType(std::u16string_view path) override;
  uint32_t GetDriveTypeAsEventUser(Ioa::IRuleEvent& event, std::u16string_view path) override;
  int32_t GetPathDeviceType(std::u16string_view path) override;
  std::optional<uint32_t> GetFileAttributes(std::u16string_view path) override;
  std::optional<bool> IsProcessSessionRemote(uint64_t processId) override;
  bool RequestGoodwareClassification(std::u16string_view path, uint32_t userToken,
                                     std::array<uint8_t, 16>& digest) override;
};

}  // namespace Vexo::IoaController
