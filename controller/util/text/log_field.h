// Log fields: a behaviour log line is ';'-separated fields, so free text put
// into a field is escaped, and a composed line is split back into its fields
// for validation.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vexo::Controller {

// Escapes free text for one log field: every '%' becomes "%25", then every
// ';' becomes "%3B", then every '=' becomes "%3D"; "[ESC]" is put in front
// when anything was replaced. No other character changes, and a text that
// needed nothing comes back as it was. The escaping is never reversed.
// A text handed over is kept when nothing needs escaping; a text lent is
// copied only then.
std::string EscapeLogField(std::string&& text);
std::string EscapeLogField(const std::string& text);
std::u16string EscapeLogFieldW(std::u16string&& text);
std::u16string EscapeLogFieldW(const std::u16string& text);
// The same escaping of a wide text, appended to `out`.
void AppendEscapedLogFieldW(std::u16string& out, std::u16string_view text);

// The fields of a composed line.
struct LogLineFields {
  // One (start, end) pair per field, in order; end is exclusive (the
  // position of the closing ';', or the text's length for the last field).
  std::vector<std::pair<uint32_t, uint32_t>> fields;
  std::string text;    // the line's text
  uint8_t wellFormed;  // 1: last field not empty and no ";;" in the text
};

// Splits the current text of the line being composed at every ';'. An empty
// text gives the one field (0, 0) and is not well formed.
LogLineFields SplitLogLine(const std::ostringstream& line);

// Reads a "before;after" pair: a text starting with ';' sets `after` to the
// rest, a text ending with ';' sets `before` to the text without it, a text
// of exactly two ';'-separated pieces sets both; anything else (and a text of
// fewer than 2 units) sets nothing. True when `after` or `before` is not
// empty afterwards.
bool SplitSemicolonPair(const std::u16string& text, std::u16string& after, std::u16string& before);

}  // namespace Vexo::Controller
