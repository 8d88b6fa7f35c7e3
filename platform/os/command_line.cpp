/*
 * Splits a command line into argv following the Windows quoting rules and packs the result into
 * one malloc'd block. It also judges whether a byte buffer looks like UTF-16 text. SplitLine reads
 * the program name with quote-only rules, then each blank-separated argument with
 * backslash-and-quote rules, and PackArguments places the pointers and then the texts in a single
 * block. A null or empty line falls back to the current process's image path, read under the
 * machine lock. IsTextUnicode runs a fixed series of checks and reports the ones that passed,
 * masked by the tests asked.
 */
#include "platform/os/command_line.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/machine_state.h"

namespace Vexo::Os {
namespace {

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// The program name: quotes only, no backslash rules.
size_t ReadProgramName(std::u16string_view line, std::u16string& name) {
  size_t position = 0;
  // A quoted name runs to the next quote with backslashes kept literal; an unclosed quote takes
  // the rest of the line.
  if (!line.empty() && line[0] == u'"') {
    position = 1;
    while (position < line.size() && line[position] != u'"') {
      name.push_back(line[position++]);
    }
    if (position < line.size()) {
      ++position;  // the closing quote
    }
    // The returned position is just past the closing quote, so in "a"b the name is a and b becomes
    // the next argument.
    return position;
  }
  while (position < line.size() && !IsBlank(line[position])) {
    name.push_back(line[position++]);
  }
  return position;
}

// One argument after the program name, from `position` (not a blank).
size_t ReadArgument(std::u16string_view line, size_t position, std::u16string& argument) {
  bool quoted = false;
  while (position < line.size()) {
    const char16_t unit = line[position];
    if (!quoted && IsBlank(unit)) {
      break;
    }
    if (unit == u'\\') {
      // Runs of backslashes follow these rules: before a quote, 2n give n backslashes and the
      // quote toggles quoting, while 2n+1 give n and a literal quote. Anywhere else, the run is
      // kept as is; for example, \\\" yields \".
      size_t backslashes = 0;
      while (position < line.size() && line[position] == u'\\') {
        ++backslashes;
        ++position;
      }
      if (position < line.size() && line[position] == u'"') {
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(u'"');
          ++position;
        }
        // An even run leaves the quote to be read as a quote.
      } else {
        argument.append(backslashes, u'\\');
      }
      continue;
    }
    if (unit == u'"') {
      // Inside quotes, a doubled quote gives one literal quote and quoting stays on, so "a""b"
      // reads as a"b.
      if (quoted && position + 1 < line.size() && line[position + 1] == u'"') {
        argument.push_back(u'"');
        position += 2;
      } else {
        quoted = !quoted;
        ++position;
      }
      continue;
    }
    argument.push_back(unit);
    ++position;
  }
  return position;
}

std::vector<std::u16string> SplitLine(std::u16string_view line) {
  // The first slot is always the program name, so even an empty name counts as argv[0].
  std::vector<std::u16string> arguments(1);
  size_t position = ReadProgramName(line, arguments[0]);
  for (;;) {
    while (position < line.size() && IsBlank(line[position])) {
      ++position;
    }
    if (position >= line.size()) {
      break;
    }
    std::u16string argument;
    position = ReadArgument(line, position, argument);
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

// One block: the pointer array (with a null after the last), then the texts.
LPWSTR* PackArguments(const std::vector<std::u16string>& arguments) {
  size_t units = 0;
  for (const std::u16string& argument : arguments) {
    units += argument.size() + 1;
  }
  // The extra pointer slot holds the null that ends the array.
  const size_t pointerBytes = (arguments.size() + 1) * sizeof(LPWSTR);
  void* block = std::malloc(pointerBytes + units * sizeof(char16_t));
  if (block == nullptr) {
    return Detail::FailWith<LPWSTR*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  auto* pointers = static_cast<LPWSTR*>(block);
  // The texts start right after the pointer array, whose size is a multiple of the pointer size
  // and so suits char16_t alignment.
  auto* text = reinterpret_cast<char16_t*>(static_cast<BYTE*>(block) + pointerBytes);
  for (size_t index = 0; index < arguments.size(); ++index) {
    pointers[index] = text;
    std::memcpy(text, arguments[index].data(), arguments[index].size() * sizeof(char16_t));
    text += arguments[index].size();
    *text++ = u'\0';
  }
  pointers[arguments.size()] = nullptr;
  return pointers;
}

}  // namespace

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argumentCount) {
  if (argumentCount == nullptr) {
    return Detail::FailWith<LPWSTR*>(ERROR_INVALID_PARAMETER, nullptr);
  }
  std::vector<std::u16string> arguments;
  try {
    // A null or empty line yields a single argument: the current process's image path.
    if (commandLine == nullptr || commandLine[0] == u'\0') {
      Detail::MachineLock machine;
      const ProcessEntry* current = Detail::CurrentProcessEntry(*machine);
      if (current == nullptr) {
        return Detail::FailWith<LPWSTR*>(ERROR_GEN_FAILURE, nullptr);
      }
      arguments.push_back(current->imagePath);
    } else {
      arguments = SplitLine(commandLine);
    }
  } catch (const std::bad_alloc&) {
    return Detail::FailWith<LPWSTR*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  LPWSTR* packed = PackArguments(arguments);
  if (packed != nullptr) {
    *argumentCount = static_cast<int>(arguments.size());
  }
  return packed;
}

BOOL IsTextUnicode(const void* buffer, int size, int* tests) {
  // Null tests or a value of 0 means every test is asked.
  const int asked = (tests == nullptr || *tests == 0) ? ~0 : *tests;
  int passed = 0;
  // Every return goes through here, so *tests always receives the passed tests masked by the asked
  // ones.
  auto answer = [&](BOOL result) {
    if (tests != nullptr) {
      *tests = passed & asked;
    }
    return result;
  };
  // Under two bytes, the answer is 0 with no test reported as passed.
  if (buffer == nullptr || size < 2) {
    return answer(0);
  }
  if (size % 2 != 0) {
    passed |= IS_TEXT_UNICODE_ODD_LENGTH;
    return answer(0);
  }
  const auto* bytes = static_cast<const BYTE*>(buffer);
  const size_t count = static_cast<size_t>(size) / 2;
  // Units are read little-endian whatever the host's byte order.
  auto unitAt = [bytes](size_t index) { return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8)); };
  const char16_t first = unitAt(0);
  // 0xFFFE first is a byte-swapped byte-order mark, so the buffer fails as reversed text.
  if (first == 0xFFFE) {
    passed |= IS_TEXT_UNICODE_REVERSE_SIGNATURE;
    return answer(0);
  }
  bool allBelow256 = true;
  bool hasControls = false;
  std::set<BYTE> lowBytes;
  std::set<BYTE> highBytes;
  for (size_t index = 0; index < count; ++index) {
    const char16_t unit = unitAt(index);
    if (unit == 0xFFFF || (unit == 0xFFFE && index > 0)) {
      passed |= IS_TEXT_UNICODE_ILLEGAL_CHARS;
      return answer(0);
    }
    // A zero unit fails everywhere except in the last position, which allows a trailing
    // terminator.
    if (unit == 0 && index + 1 < count) {
      passed |= IS_TEXT_UNICODE_NULL_BYTES;
      return answer(0);
    }
    allBelow256 = allBelow256 && unit < 0x100;
    hasControls = hasControls || unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n';
    lowBytes.insert(static_cast<BYTE>(unit & 0xFF));
    highBytes.insert(static_cast<BYTE>(unit >> 8));
  }
  if (first == 0xFEFF) {
    passed |= IS_TEXT_UNICODE_SIGNATURE;
  }
  if (allBelow256) {
    passed |= IS_TEXT_UNICODE_ASCII16;
  }
  if (hasControls) {
    passed |= IS_TEXT_UNICODE_CONTROLS;
  }
  // ASCII text like "ab" has high bytes {0} and low bytes {'a','b'}: 1 < 2, so this test passes.
  if (highBytes.size() < lowBytes.size()) {
    passed |= IS_TEXT_UNICODE_STATISTICS;
  }
  // The answer is 1 only if an asked test passed; asking only for the signature test on text
  // without a mark gives 0 even when the ASCII16 test passed.
  return answer((passed & asked) != 0 ? 1 : 0);
}

}  // namespace Vexo::Os
