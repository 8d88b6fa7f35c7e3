#include "controller/util/channels/log_line_dedup_set.h"

#include <algorithm>
#include <optional>

#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {
namespace {

// Kinds whose key starts after their second field; every other kind's key
// starts after its sixth.
constexpr int kShortHeaderKinds[] = {4, 14, 15, 26, 27, 41};
constexpr size_t kShortHeaderSkip = 1;
constexpr size_t kLongHeaderSkip = 5;

// The decimal number at the start of the text, as the C run-time's atoi
// reads it (leading blanks, an optional sign, digits; 0 when there are
// none), but held within int instead of overflowing.
int LeadingDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
  }
  value = negative ? -value : std::min<int64_t>(value, INT32_MAX);
  return static_cast<int>(value);
}

// The text after the header fields of the line's kind; none when the line
// has fewer fields.
std::optional<std::string_view> KeyText(std::string_view line) {
  size_t position = line.find(';');
  if (line.empty() || position == std::string_view::npos) {
    return std::nullopt;
  }
  const int kind = LeadingDecimal(line.substr(0, position));
  const bool shortHeader =
      std::find(std::begin(kShortHeaderKinds), std::end(kShortHeaderKinds), kind) != std::end(kShortHeaderKinds);
  const size_t skip = shortHeader ? kShortHeaderSkip : kLongHeaderSkip;
  for (size_t i = 0; i < skip; ++i) {
    position = line.find(';', position + 1);
    if (position == std::string_view::npos) {
      return std::nullopt;
    }
  }
  return line.substr(position + 1);
}

}  // namespace

LogLineDedupSet::LogLineDedupSet(std::string name, size_t limit)
    : m_name(std::move(name)), m_keys(limit, limit * 20 / 100) {}

bool LogLineDedupSet::InsertIfNew(std::string_view line) {
  const std::optional<std::string_view> keyText = KeyText(line);
  if (!keyText) {
    return false;
  }
  const uint64_t key = HashUpperA(*keyText);
  std::lock_guard lock(m_lock);
  return m_keys.Insert(key);
}

}  // namespace Vexo::Controller
