#include "controller/util/text/log_field.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "controller/util/text/text_list.h"

namespace Vexo::Controller {
namespace {

// How many units the escaping replaces.
template <typename Char>
size_t CountReplacements(std::basic_string_view<Char> text) {
  // Summed without a branch, so that the compiler can count many units a step.
  size_t replacements = 0;
  for (const Char c : text) {
    replacements += static_cast<size_t>(c == Char('%')) + static_cast<size_t>(c == Char(';')) +
                    static_cast<size_t>(c == Char('='));
  }
  return replacements;
}

// The three replacements, applied one after the other over the whole text:
// '%' first, so that the '%' of "%3B" and "%3D" is never escaped again.
// None of the replacements brings back a character that an earlier or later
// step replaces, so one pass that maps each character gives exactly the
// text the three successive replace-all steps give.
//
// Writes the escaped form of a text with at least one replacement at `out`
// (room for 5 + size + 2 * replacements units) and returns its end.
template <typename Char>
Char* PutReplaced(Char* out, std::basic_string_view<Char> text) {
  static constexpr Char kPrefix[] = {'[', 'E', 'S', 'C', ']'};
  out = std::copy(std::begin(kPrefix), std::end(kPrefix), out);
  for (const Char c : text) {
    if (c == Char('%')) {
      *out++ = Char('%');
      *out++ = Char('2');
      *out++ = Char('5');
    } else if (c == Char(';')) {
      *out++ = Char('%');
      *out++ = Char('3');
      *out++ = Char('B');
    } else if (c == Char('=')) {
      *out++ = Char('%');
      *out++ = Char('3');
      *out++ = Char('D');
    } else {
      *out++ = c;
    }
  }
  return out;
}

// Appends the escaped form of a text with `replacements` replaced units,
// written in place into room made once.
template <typename Char>
void AppendReplaced(std::basic_string<Char>& out, std::basic_string_view<Char> text, size_t replacements) {
  const size_t start = out.size();
  out.resize(start + 5 + text.size() + 2 * replacements);
  PutReplaced(out.data() + start, text);
}

template <typename Char>
std::basic_string<Char> EscapeFieldText(std::basic_string<Char> text) {
  const size_t replacements = CountReplacements(std::basic_string_view<Char>(text));
  if (replacements == 0) {
    return text;
  }
  std::basic_string<Char> escaped;
  AppendReplaced(escaped, std::basic_string_view<Char>(text), replacements);
  return escaped;
}

}  // namespace

std::string EscapeLogField(std::string text) {
  return EscapeFieldText(std::move(text));
}

std::u16string EscapeLogFieldW(std::u16string text) {
  return EscapeFieldText(std::move(text));
}

void AppendEscapedLogFieldW(std::u16string& out, std::u16string_view text) {
  const size_t replacements = CountReplacements(text);
  if (replacements == 0) {
    out.append(text);
    return;
  }
  AppendReplaced(out, text, replacements);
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
