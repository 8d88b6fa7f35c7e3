#include "controller/util/text/log_field.h"

#include <cstddef>
#include <string_view>

#include "controller/util/text/text_list.h"

namespace Vexo::Controller {
namespace {

// The three replacements, applied one after the other over the whole text:
// '%' first, so that the '%' of "%3B" and "%3D" is never escaped again.
// None of the replacements brings back a character that an earlier or later
// step replaces, so one pass that maps each character gives exactly the
// text the three successive replace-all steps give.
template <typename Char>
std::basic_string<Char> EscapeFieldText(std::basic_string<Char> text) {
  static constexpr Char kPrefix[] = {'[', 'E', 'S', 'C', ']'};
  size_t replacements = 0;
  for (const Char c : text) {
    if (c == Char('%') || c == Char(';') || c == Char('=')) {
      ++replacements;
    }
  }
  if (replacements == 0) {
    return text;
  }
  std::basic_string<Char> escaped;
  escaped.reserve(std::size(kPrefix) + text.size() + 2 * replacements);
  escaped.append(kPrefix, std::size(kPrefix));
  for (const Char c : text) {
    if (c == Char('%')) {
      escaped += {Char('%'), Char('2'), Char('5')};
    } else if (c == Char(';')) {
      escaped += {Char('%'), Char('3'), Char('B')};
    } else if (c == Char('=')) {
      escaped += {Char('%'), Char('3'), Char('D')};
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string EscapeLogField(std::string text) {
  return EscapeFieldText(std::move(text));
}

std::u16string EscapeLogFieldW(std::u16string text) {
  return EscapeFieldText(std::move(text));
}

LogLineFields SplitLogLine(const std::ostringstream& line) {
  LogLineFields result{{}, line.str(), 0};
  const std::string& text = result.text;
  if (text.empty()) {
    result.fields.emplace_back(0, 0);
    return result;
  }
  // Log lines are far below 4 GiB; positions are kept as 32-bit values.
  const auto position = [](size_t p) { return static_cast<uint32_t>(p); };
  size_t start = 0;
  for (size_t p = text.find(';'); p != std::string::npos; p = text.find(';', start)) {
    result.fields.emplace_back(position(start), position(p));
    start = p + 1;
    if (start >= text.size()) {
      break;
    }
  }
  result.fields.emplace_back(position(start), position(text.size()));
  const bool lastFieldFilled = start != text.size();
  result.wellFormed = lastFieldFilled && text.find(";;") == std::string::npos ? 1 : 0;
  return result;
}

bool SplitSemicolonPair(const std::u16string& text, std::u16string& after, std::u16string& before) {
  if (text.size() < 2) {
    return false;
  }
  if (text.front() == u';') {
    after = text.substr(1);
  } else if (text.back() == u';') {
    before = text.substr(0, text.size() - 1);
  } else {
    std::vector<std::u16string> pieces = SplitW(text, u";", true);
    if (pieces.size() == 2) {
      before = std::move(pieces[0]);
      after = std::move(pieces[1]);
    }
  }
  return !after.empty() || !before.empty();
}

}  // namespace Vexo::Controller
