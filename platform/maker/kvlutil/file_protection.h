// The maker's utility library's protected-file test. Callers bind it by name
// (GetProcAddress on the library's module "kvlutil"), since not every
// version of the library has it: the library registers its module and this
// function while it is loaded.
#pragma once

// True when the system protects the zero-terminated full path from
// replacement (Windows Resource Protection, SfcIsFileProtected); false for
// any other file and for a null path.
bool OSUtil_IsFileProtectedW(const char16_t* path);

// The type callers bind it as.
using OSUtilIsFileProtectedFunction = bool (*)(const char16_t* path);
