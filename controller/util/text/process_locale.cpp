/*
 * Out-of-line halves of ProcessLocale, each forwarding to the platform text module;
 * ToUpperBeyondAscii serves the inline ToUpper for units at or above 0x80.
 */
#include "controller/util/text/process_locale.h"

#include "platform/text/text.h"

namespace Vexo::Controller {

char16_t ProcessLocale::ToUpperBeyondAscii(char16_t unit) { return Text::ToUpper(unit); }

char16_t ProcessLocale::ToLower(char16_t unit) { return Text::ToLower(unit); }

std::u16string ProcessLocale::ToUpper(std::u16string_view text) { return Text::ToUpper(text); }

std::u16string ProcessLocale::ToLower(std::u16string_view text) { return Text::ToLower(text); }

std::string ProcessLocale::ToUpperBytes(std::string_view text) { return Text::ToUpperNarrow(text); }

int ProcessLocale::CompareNoCase(std::u16string_view a, std::u16string_view b) { return Text::CompareNoCase(a, b); }

}  // namespace Vexo::Controller
