// Enciphered data files for the policy tests, with a key of the tests' own,
// in a staged install folder.
#pragma once

#include <openssl/blowfish.h>

#include <string>

#include "controller/util/config/install_path.h"
#include "platform/maker/kvlcrypt/kvlcrypt.h"
#include "platform/os/machine.h"

namespace RulesTest {

inline const std::string kPolicyTestKey = "policy files test key";
inline constexpr char16_t kPolicySetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
inline constexpr char16_t kPolicyFolder[] = u"C:\\Program Files\\Vexo\\";

inline std::string EncipherPolicy(std::string plain) {
  const size_t count = 8 - plain.size() % 8;
  plain.append(count, static_cast<char>(count));
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(kPolicyTestKey.size()),
             reinterpret_cast<const unsigned char*>(kPolicyTestKey.data()));
  for (size_t offset = 0; offset + 8 <= plain.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(plain.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_ENCRYPT);
  }
  return plain;
}

// Installs a machine with the install folder and, when `plain` is given, the
// enciphered file `name` in it.
inline Vexo::Os::SimMachineScope StagePolicyFile(const char16_t* name, const std::string* plain) {
  Vexo::Controller::ResetInstallPathCacheForTesting();
  Vexo::Os::SimMachineBuilder builder;
  builder.RegValue(Vexo::Os::HKLM, kPolicySetupKey, u"Path", kPolicyFolder);
  if (plain != nullptr) builder.File(std::u16string(kPolicyFolder) + name, EncipherPolicy(*plain));
  return builder.Install();
}

}  // namespace RulesTest
