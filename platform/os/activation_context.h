// Activation contexts: a program asks for its manifest's assemblies to be
// found in a folder before it makes their COM objects. The stand-in keeps the
// description and checks the folder; the COM classes of the stand-in
// components are registered for the whole process, so activating a context
// changes no lookup.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr DWORD ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID = 0x004;
inline constexpr DWORD ACTCTX_FLAG_RESOURCE_NAME_VALID = 0x008;
inline constexpr DWORD ACTCTX_FLAG_HMODULE_VALID = 0x080;

struct ACTCTXW {
  ULONG cbSize;
  DWORD dwFlags;
  LPCWSTR lpSource;
  USHORT wProcessorArchitecture;
  WORD wLangId;
  LPCWSTR lpAssemblyDirectory;
  LPCWSTR lpResourceName;  // MAKEINTRESOURCE: a number in the low 16 bits
  LPCWSTR lpApplicationName;
  void* hModule;
};

// The size a 32-bit build gives ACTCTXW; the stand-in accepts this one.
inline constexpr ULONG kActCtxSize32 = 32;

// A context of a folder that exists on the machine; INVALID_HANDLE_VALUE
// with ERROR_PATH_NOT_FOUND otherwise, ERROR_INVALID_PARAMETER for a wrong
// size or flags without a directory.
HANDLE CreateActCtxW(const ACTCTXW* context);
BOOL ActivateActCtx(HANDLE context, ULONG_PTR* cookie);
BOOL DeactivateActCtx(DWORD flags, ULONG_PTR cookie);
void ReleaseActCtx(HANDLE context);

}  // namespace Vexo::Os
