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
    replacements +=
        static_cast<size_t>(c == Char('%')) + static_cast<size_t>(c == Char(';')) + static_cast<size_t>(c == Char('='));
  }
  return replacements;
}

// The three replacements, applied one after the other over the whole text:
// '%' first, so that the '%' of "%3B" and "%3D" is never escaped again.
// None of the replacements brings back a character that an earlier or later
// step replaces, so one pass that maps each character gives exactly the
// text the three successive replace-all steps give.
//
// Appends the escaped form of a text with `replacements` replaced units to
// `out`, in room made once: the runs between replaced units are copied
// whole.
template <typename Char>
void AppendReplaced(std::basic_string<Char>& out, std::basic_string_view<Char> text, size_t replacements) {
  static constexpr Char kPrefix[] = {'[', 'E', 'S', 'C', ']'};
  out.reserve(out.size() + std::size(kPrefix) + text.size() + 2 * replacements);
  out.append(kPrefix, std::size(kPrefix));
  const Char* run = text.data();
  const Char* const end = run + text.size();
  for (const Char* at = run; at != end; ++at) {
    const Char c = *at;
    if (c != Char('%') && c != Char(';') && c != Char('=')) {
      continue;
    }
    out.append(run, static_cast<size_t>(at - run));
    const Char replacement[] = {Char('%'), c == Char('%') ? Char('2') : Char('3'),
                                c == Char('%') ? Char('5') : (c == Char(';') ? Char('B') : Char('D'))};
    out.append(replacement, std::size(replacement));
    run = at + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

template <typename Char>
std::basic_string<Char> EscapeFieldText(std::basic_string<Char>&& text) {
  const size_t replacements = CountReplacements(std::basic_string_view<Char>(text));
  if (replacements == 0) {
    return std::move(text);
  }
  std::basic_string<Char> escaped;
  AppendReplaced(escaped, std::basic_string_view<Char>(text), replacements);
  return escaped;
}

template <typename Char>
std::basic_string<Char> EscapeFieldText(const std::basic_string<Char>& text) {
  const size_t replacements = CountReplacements(std::basic_string_view<Char>(text));
  if (replacements == 0) {
    return text;
  }
  std::basic_string<Char> escaped;
  AppendReplaced(escaped, std::basic_string_view<Char>(text), replacements);
  return escaped;
}

}  // namespace

std::string EscapeLogField(std::string&& text) { return EscapeFieldText(std::move(text)); }

std::string EscapeLogField(const std::string& text) { return EscapeFieldText(text); }

std::u16string EscapeLogFieldW(std::u16string&& text) { return EscapeFieldText(std::move(text)); }

std::u16string EscapeLogFieldW(const std::u16string& text) { return EscapeFieldText(text); }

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
