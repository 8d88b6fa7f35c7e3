// A small reader of INI files ("[section]" lines and "key=value" lines),
// answering what GetPrivateProfileStringW answers: the key names of a
// section, or a key's value, cut to the caller's buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Vexo::Controller {

class ProfileFile {
 public:
  // Reads the file through the machine's files (at most 64 KiB); none when
  // it cannot be opened. UTF-16 with a byte-order mark or 8-bit text.
  static std::optional<ProfileFile> Open(const std::u16string& path);
  static ProfileFile FromText(const std::u16string& text);

  // The key names of a section in file order, and their total length as
  // GetPrivateProfileStringW counts it (each name and its NUL, cut to
  // `bufferLength` - 2 characters); empty for a section not found.
  std::vector<std::u16string> KeyNames(const std::u16string& section, size_t bufferLength, size_t* returned) const;
  // A key's value (blanks around it and a pair of enclosing quotes removed)
  // cut to `bufferLength` - 1 characters, or `fallback`.
  std::u16string Value(const std::u16string& section, const std::u16string& key, const std::u16string& fallback,
                       size_t bufferLength) const;

 private:
  // The index of the first section of that name; none when absent.
  std::optional<size_t> FindSection(const std::u16string& section) const;

  struct Entry {
    size_t section;
    std::u16string key;
    std::u16string value;
  };
  std::vector<std::u16string> m_sections;
  std::vector<Entry> m_entries;
};

}  // namespace Vexo::Controller
