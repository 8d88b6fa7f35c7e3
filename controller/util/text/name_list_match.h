// Whether a text or a path's extension is one of a list of names, ignoring
// case with the process locale.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// True when the text equals one of the first `count` items ignoring case;
// false for a count below 1 or a null text. Null items match nothing.
bool EqualsAnyNoCase(const char16_t* text, const char16_t* const* items, int32_t count);

// True when the extension of the path's file name (the text after its last
// '.', empty without a dot) equals one of the extensions (given without their
// dot) ignoring case.
bool HasExtensionInList(const char16_t* path, const char16_t* const* extensions, int32_t count);

}  // namespace Vexo::Controller
