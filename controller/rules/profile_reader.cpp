/*
 * Reads an INI-style file into memory, at most 64 KiB of it. Text that starts with the FF FE
 * byte-order mark is decoded as UTF-16LE; any other text is decoded as 8-bit ANSI. The text is
 * split into a list of section names and a flat list of entries, and each entry records the index
 * of its section. Lookups go through FindSection, which takes the first section whose name matches
 * case-insensitively, so later sections of the same name are parsed but never read. KeyNames and
 * Value then cut their answers to a caller's buffer length, counted the way the Windows profile
 * API counts it.
 */
#include "controller/rules/profile_reader.h"

#include <cstdio>

#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "platform/os/files.h"

namespace Vexo::Controller {

namespace {

// An autorun file is a few lines; more than this is not read.
constexpr size_t kProfileReadLimit = 64 * 1024;

// '\n' is not blank because FromText splits on it first; '\r' counts as blank so that CRLF line
// ends are trimmed away.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

// Moves both ends inward past blanks; an all-blank view gives an empty string because first meets
// last.
std::u16string Trim(std::u16string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return std::u16string(text.substr(first, last - first));
}

// Pairs of bytes are joined low byte first, so the bytes 41 00 give u'A'. The loop needs i + 1 <
// size, so an odd trailing byte is dropped.
std::u16string Decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return text;
  }
  return AnsiToUtf16(bytes.c_str());
}

}  // namespace

std::optional<ProfileFile> ProfileFile::Open(const std::u16string& path) {
  // A file that cannot be opened gives no profile at all, while an empty file gives a profile with
  // no sections, so callers can tell the two apart.
  std::FILE* file = Os::_wfopen(path.c_str(), u"rb");
  if (file == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < kProfileReadLimit) {
    const size_t read = std::fread(buffer, 1, sizeof(buffer), file);
    if (read == 0) break;
    bytes.append(buffer, read);
  }
  std::fclose(file);
  if (bytes.size() > kProfileReadLimit) bytes.resize(kProfileReadLimit);
  return FromText(Decode(bytes));
}

ProfileFile ProfileFile::FromText(const std::u16string& text) {
  ProfileFile profile;
  bool inSection = false;
  size_t start = 0;
  // Using <= lets a last line without '\n' be parsed. After a trailing '\n' it also yields one
  // empty piece, which the empty check skips. Example: "a\n" gives the line "a", then start 2 and
  // an empty line, then start 3 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string line = Trim(std::u16string_view(text).substr(start, end - start));
    start = end + 1;
    // Blank lines are skipped, and so are lines whose first non-blank character is ';' (comments).
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[') {
      // The section name is the trimmed text between '[' and the first ']', or the rest of the
      // line when there is no ']'. Example: "[ Run ]x" gives "Run". Duplicate names are still
      // pushed so that entry indices stay aligned with m_sections.
      const size_t close = line.find(u']');
      profile.m_sections.push_back(
          Trim(std::u16string_view(line).substr(1, close == std::u16string::npos ? line.npos : close - 1)));
      inSection = true;
      continue;
    }
    // Lines that come before the first section header are dropped.
    if (!inSection) continue;
    // A line without '=' becomes a key with an empty value, because substr(0, npos) takes the
    // whole line. Example: "a = b" gives key "a" and value "b"; "flag" gives key "flag" and value
    // "".
    const size_t equals = line.find(u'=');
    Entry entry;
    // Never underflows: inSection becomes true only after a push, so the index is that of the
    // latest header.
    entry.section = profile.m_sections.size() - 1;
    entry.key = Trim(std::u16string_view(line).substr(0, equals));
    if (equals != std::u16string::npos) entry.value = Trim(std::u16string_view(line).substr(equals + 1));
    profile.m_entries.push_back(std::move(entry));
  }
  return profile;
}

// Only the first section of a name counts, as on Windows.
std::optional<size_t> ProfileFile::FindSection(const std::u16string& section) const {
  for (size_t i = 0; i < m_sections.size(); ++i) {
    if (EqualsNoCaseW(m_sections[i], section)) return i;
  }
  return std::nullopt;
}

std::vector<std::u16string> ProfileFile::KeyNames(const std::u16string& section, size_t bufferLength,
                                                  size_t* returned) const {
  std::vector<std::u16string> names;
  size_t total = 0;
  const std::optional<size_t> found = FindSection(section);
  if (found.has_value()) {
    // Two characters are held back for the double NUL terminator. Example: bufferLength 10 gives
    // room 8; keys "abc" and "defg" need 4, then 4 + 5 = 9 > 8, so total becomes 8 and only "abc"
    // is returned. A bufferLength below 2 gives room 0, and no name fits.
    const size_t room = bufferLength >= 2 ? bufferLength - 2 : 0;
    for (const Entry& entry : m_entries) {
      // Entries are matched by section index, so only keys under the first section of that name
      // are listed; a duplicated key is listed each time it appears.
      if (entry.section != *found) continue;
      if (total + entry.key.size() + 1 > room) {
        total = room;
        break;
      }
      names.push_back(entry.key);
      total += entry.key.size() + 1;
    }
  }
  if (returned != nullptr) *returned = total;
  return names;
}

// The first key that matches case-insensitively wins. The fallback is returned only when the
// section or the key is missing, and it is not cut to the buffer.
std::u16string ProfileFile::Value(const std::u16string& section, const std::u16string& key,
                                  const std::u16string& fallback, size_t bufferLength) const {
  const std::optional<size_t> found = FindSection(section);
  if (!found.has_value()) return fallback;
  for (const Entry& entry : m_entries) {
    if (entry.section != *found || !EqualsNoCaseW(entry.key, key)) continue;
    std::u16string value = entry.value;
    // Quotes are stripped only when both ends hold the same quote character: "'x'" gives x, while
    // "\"x'" stays as it is.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A zero-length buffer gives an empty string even when the key exists. Otherwise the value is
    // cut to bufferLength - 1 characters: buffer 4 and "abcdef" give "abc".
    if (bufferLength == 0) return {};
    if (value.size() > bufferLength - 1) value.resize(bufferLength - 1);
    return value;
  }
  return fallback;
}

}  // namespace Vexo::Controller
