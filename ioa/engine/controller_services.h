// What the rule engine asks of the IOA controller and of the machine it runs
// on: facts that rule values read but the engine cannot compute from an
// event. The IOA controller implements this interface; the evaluation
// context hands it to the values (null when the controller gave none, in
// which case those values read false, 0 or the empty text).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ioa/engine/data_access.h"

namespace Vexo::Ioa {

// Windows drive types (GetDriveType).
inline constexpr uint32_t kDriveUnknown = 0;
inline constexpr uint32_t kDriveNoRootDirectory = 1;
inline constexpr uint32_t kDriveRemovable = 2;
inline constexpr uint32_t kDriveFixed = 3;
inline constexpr uint32_t kDriveRemote = 4;

// FILE_ATTRIBUTE_HIDDEN.
inline constexpr uint32_t kFileAttributeHidden = 0x2;

class IControllerServices {
 public:
  virtual ~IControllerServices() = default;

  // The machine name, computed once by the controller.
  virtual std::u16string GetMachineName() = 0;

  // The raw bytes of the value "ProductCodeMSI" under HKLM
  // "SOFTWARE\Tarsk Software\Setup" (32-bit view, read access); empty when
  // the key or the value cannot be read.
  virtual std::vector<uint8_t> ReadProductCodeValue() = 0;

  // The Windows drive type of a path text.
  virtual uint32_t GetDriveType(std::u16string_view path) = 0;

  // The same while impersonating the user token of the event (the event's
  // own token, else the one the controller looks up for it and caches in the
  // event). No token: kDriveNoRootDirectory.
  virtual uint32_t GetDriveTypeAsEventUser(IRuleEvent& event, std::u16string_view path) = 0;

  // The drive type of a path through the controller's path service: 4 for
  // UNC and double-backslash paths, the cached drive-letter type otherwise.
  virtual int32_t GetPathDeviceType(std::u16string_view path) = 0;

  // The file attributes of the file a path names; none when unreadable.
  virtual std::optional<uint32_t> GetFileAttributes(std::u16string_view path) = 0;

  // The remote-session flag of the process of `processId` in the host's
  // process-tree service; none when the service or the process is missing.
  virtual std::optional<bool> IsProcessSessionRemote(uint64_t processId) = 0;

  // Asks the host's analysis service for the digest of an image and waits
  // for the answer; false at once when the service is absent or stopping or
  // the path is empty. `digest` is zero-filled first.
  virtual bool RequestGoodwareClassification(std::u16string_view path, uint32_t userToken,
                                             std::array<uint8_t, 16>& digest) = 0;
};

}  // namespace Vexo::Ioa
