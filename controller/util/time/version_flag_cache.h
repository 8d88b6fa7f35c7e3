// VersionFlagCache: whether the agent is of the generation that writes 9
// fraction digits in its log stamps (agent version at or above
// "03.20.00.0000"). Decided once per library load by its first user, with
// that user's configuration object; a later change of the version item does
// not change it.
#pragma once

#include <cstdint>

class IConfigurable;

namespace Vexo::Controller {

class VersionFlagCache {
 public:
  VersionFlagCache() = delete;

  static constexpr const char16_t* kLongFractionVersion = u"03.20.00.0000";

  // The flag, decided now when it is not yet.
  static bool Get(IConfigurable* configuration);

  static bool IsDecided();

  // Forgets the decision, so that a test can decide it again.
  static void ResetForTesting();
};

}  // namespace Vexo::Controller
