/*
 * Small text helpers, most of them forwarding to the engine's upper-casing, the platform's
 * case-insensitive compare, or the utility library's UTF conversions; wide and narrow splitting
 * share one template.
 */
#include "ioa/controller/ioa_text.h"

#include "controller/util/text/text_encoding.h"
#include "ioa/engine/engine_text.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {

namespace {

constexpr std::u16string_view kWinSxSFolder = u":\\WINDOWS\\WinSxS";

template <class Char>
std::vector<std::basic_string<Char>> SplitAny(std::basic_string_view<Char> text,
                                              std::basic_string_view<Char> delimiters) {
  std::vector<std::basic_string<Char>> pieces;
  size_t start = 0;
  // The condition is <= so that text ending without a delimiter yields its last piece. For
  // example, "a||b" at '|' gives "a" and "b". For "a|", start reaches 2, the search finds no
  // delimiter, and the empty piece is skipped. Empty text gives no pieces.
  while (start <= text.size()) {
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::basic_string_view<Char>::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

bool EndsWith(std::u16string_view text, std::u16string_view suffix) { return text.ends_with(suffix); }

std::u16string ToUpperCopy(std::u16string_view text) { return Ioa::ToUpperCopy(text); }

bool IsNotWinSxSPath(const char16_t* text) {
  if (text == nullptr) return true;
  const std::u16string_view path(text);
  if (path.size() < kWinSxSFolder.size()) return true;
  // Each window of the folder's length is compared in turn, ignoring case.
  for (size_t start = 0; start + kWinSxSFolder.size() <= path.size(); ++start) {
    if (Text::EqualsNoCase(path.substr(start, kWinSxSFolder.size()), kWinSxSFolder)) return false;
  }
  return true;
}

std::vector<std::u16string> SplitText(std::u16string_view text, std::u16string_view delimiters) {
  return SplitAny(text, delimiters);
}

std::vector<std::string> SplitAtBar(std::string_view text) { return SplitAny(text, std::string_view("|")); }

std::u16string Utf8ToWide(std::string_view text) { return Controller::Utf8ToUtf16(text); }

std::string WideToUtf8(std::u16string_view text) { return Controller::Utf16ToUtf8(text); }

std::u16string GetFileExtensionText(std::u16string_view name) {
  // The search does not stop at path separators: "dir.x\file" gives ".x\file", and "a.tar.gz"
  // gives ".gz".
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::u16string(name);
  return std::u16string(name.substr(dot));
}

}  // namespace Vexo::IoaController
