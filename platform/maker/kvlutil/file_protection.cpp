/*
 * Answers the protected-file test through the OS layer's SfcIsFileProtected and, through a static
 * object built at load, registers it by name under the module "kvlutil", removing that
 * registration when the object is destroyed.
 */
#include "platform/maker/kvlutil/file_protection.h"

#include "platform/os/file_protection.h"
#include "platform/os/modules.h"

bool OSUtil_IsFileProtectedW(const char16_t* path) {
  // A null path is refused before the system call; any nonzero answer counts as protected.
  return path != nullptr && Vexo::Os::SfcIsFileProtected(nullptr, path) != 0;
}

namespace {

// Makes the library's module and its bound-by-name functions known while the
// library is loaded.
struct KvlUtilModuleRegistration {
  KvlUtilModuleRegistration() {
    Vexo::Os::RegisterLibraryModule("kvlutil", {{"OSUtil_IsFileProtectedW",
                                                 reinterpret_cast<Vexo::Os::FARPROC>(&OSUtil_IsFileProtectedW)}});
  }
  ~KvlUtilModuleRegistration() { Vexo::Os::RemoveLibraryModule("kvlutil"); }
  KvlUtilModuleRegistration(const KvlUtilModuleRegistration&) = delete;
  KvlUtilModuleRegistration& operator=(const KvlUtilModuleRegistration&) = delete;
};
const KvlUtilModuleRegistration g_kvlUtilModuleRegistration;

}  // namespace
