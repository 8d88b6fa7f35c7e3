/*
 * Reads a scenario's JSON with errors that name the place of the failing value. ParseDocument runs
 * the parser with a callback that keeps a DocumentPlace up to date, so a fault the parser raises
 * inside a value, such as a number overflow, is reported at that value; text that is not JSON is
 * reported as a whole. The readers then take the place of each value, built with Member and
 * Element, and throw through Fail as "<place>: <fault>". Bytes come either from hex text or from a
 * regular file looked up from the scenario's folder.
 */
#include "host/scenario_json.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "host/scenario.h"
#include "platform/os/host_file_read.h"
#include "platform/text/text.h"

namespace Vexo::Host::ScenarioJson {

void Fail(const std::string& place, std::string_view fault) {
  std::string message = place;
  message += ": ";
  message += fault;
  throw ScenarioError(message);
}

namespace {

// Where the parser stands: one frame per object or array it is inside, with
// the member or element it is reading.
class DocumentPlace {
 public:
  // Opening an object or array inside an array starts one of that array's elements, so the count
  // goes up before the new frame is pushed.
  void Enter(bool isArray) {
    StartElement();
    m_frames.push_back({isArray, {}, 0});
  }
  void Leave() {
    if (!m_frames.empty()) m_frames.pop_back();
  }
  // The parser's key event names the member about to be read in the innermost object.
  void Key(std::string key) {
    if (!m_frames.empty()) m_frames.back().key = std::move(key);
  }
  // A value read whole.
  void Value() { StartElement(); }

  // The value being read, named the way the readers name it: the members of
  // step i + 1 as "step i + 1 (kind): ...", the others from the top.
  std::string Name() const {
    std::string place;
    for (size_t depth = 0; depth < m_frames.size(); ++depth) {
      const Frame& frame = m_frames[depth];
      if (!frame.isArray) {
        place = place.empty() ? frame.key : Member(place, frame.key);
        continue;
      }
      // An element whose value failed was not counted yet; one that holds
      // the failing value was.
      const bool innermost = depth + 1 == m_frames.size();
      // The parser raises an overflow before it reports the value, so the innermost array has not
      // yet counted the failing element and its index is the count. An outer array counted the
      // element that holds the failure when it was entered, so its index is the count minus one.
      const size_t index = innermost ? frame.elements : frame.elements - 1;
      // Example: with {"steps": [{...}, {"advance_ms": 1e999}]} the frames give "steps", then
      // index 1 with key "advance_ms", so the name is "step 2 (advance_ms)". The step object's
      // frame is used up here, and deeper members follow after ": ".
      if (depth == 1 && place == "steps") {
        place = "step " + std::to_string(index + 1);
        if (depth + 1 < m_frames.size()) place += " (" + m_frames[depth + 1].key + ")";
        ++depth;
      } else {
        place = Element(place, index);
      }
    }
    // A fault before any member is read, or at the top level itself, is named after the whole
    // scenario.
    return place.empty() ? "scenario" : place;
  }

 private:
  struct Frame {
    bool isArray;
    std::string key;  // the member being read, in an object
    size_t elements;  // the elements started, in an array
  };

  void StartElement() {
    if (!m_frames.empty() && m_frames.back().isArray) ++m_frames.back().elements;
  }

  std::vector<Frame> m_frames;
};

}  // namespace

nlohmann::json ParseDocument(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  DocumentPlace place;
  try {
    // The callback only watches the parse, so it returns true to keep every value.
    return nlohmann::json::parse(text, [&place](int, Event event, nlohmann::json& parsed) {
      switch (event) {
        case Event::object_start:
          place.Enter(false);
          break;
        case Event::array_start:
          place.Enter(true);
          break;
        case Event::object_end:
        case Event::array_end:
          place.Leave();
          break;
        case Event::key:
          place.Key(parsed.get<std::string>());
          break;
        case Event::value:
          place.Value();
          break;
      }
      return true;
    });
  } catch (const nlohmann::json::parse_error& error) {
    // Syntax errors carry the parser's own position, so the tracked place is not used.
    throw ScenarioError(std::string("scenario: not valid JSON: ") + error.what());
  } catch (const nlohmann::json::exception& error) {
    // "[json.exception.out_of_range.406] number overflow parsing '1e999'"
    std::string_view fault = error.what();
    // Removes the library's "[json.exception...] " tag and keeps only the fault text.
    const size_t tag = fault.find("] ");
    if (fault.starts_with("[json.exception.") && tag != std::string_view::npos) fault.remove_prefix(tag + 2);
    // Fail never returns, so no value is needed after it.
    Fail(place.Name(), fault);
  }
}

std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& path, const std::string& place) {
  // Devices and pipes never end (/dev/zero) or wait for a writer: they are
  // refused without a read.
  Os::HostFile file = Os::ReadHostFile(path, kMaxFileSize);
  // Fail never returns, so the cases do not fall into each other.
  switch (file.result) {
    case Os::HostFileRead::kRead:
      return std::move(file.bytes);
    case Os::HostFileRead::kNotRegular:
      Fail(place, path.string() + " is not a regular file");
    case Os::HostFileRead::kTooLarge:
      // A too-large result whose recorded size is still within the limit means the file grew while
      // it was being read.
      if (file.size <= kMaxFileSize) Fail(place, path.string() + " changed while it was read");
      Fail(place, path.string() + " holds " + std::to_string(file.size) + " bytes, more than the " +
                      std::to_string(kMaxFileSize) + " a scenario may read");
    // A missing file and a failed read both get the generic message below.
    case Os::HostFileRead::kMissing:
    case Os::HostFileRead::kFailed:
      break;
  }
  Fail(place, "cannot read " + path.string());
}

std::string Member(const std::string& place, std::string_view name) {
  if (place.empty()) return std::string(name);
  // A step's place ends in its kind: "step 3 (notification): values".
  std::string member = place;
  // Example: "step 3 (notification)" with "values" gives "step 3 (notification): values";
  // "machine" with "files" gives "machine.files".
  member += place.back() == ')' ? ": " : ".";
  member += name;
  return member;
}

std::string Element(const std::string& place, size_t index) { return place + "[" + std::to_string(index) + "]"; }

const nlohmann::json& RequireObject(const nlohmann::json& value, const std::string& place,
                                    std::initializer_list<std::string_view> allowed) {
  // Every member must appear in `allowed`, and the fault lists all allowed names. An empty object
  // passes.
  if (!value.is_object()) Fail(place, "must be a JSON object");
  for (const auto& [name, member] : value.items()) {
    bool known = false;
    for (std::string_view allowedName : allowed) known = known || name == allowedName;
    if (!known) {
      std::string fault = "unknown member \"" + name + "\" (allowed:";
      for (std::string_view allowedName : allowed) {
        fault += " ";
        fault += allowedName;
      }
      Fail(place, fault + ")");
    }
  }
  return value;
}

const nlohmann::json& RequireArray(const nlohmann::json& value, const std::string& place) {
  if (!value.is_array()) Fail(place, "must be a JSON array");
  return value;
}

const nlohmann::json* Find(const nlohmann::json& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const nlohmann::json& Require(const nlohmann::json& object, std::string_view name, const std::string& place) {
  const nlohmann::json* member = Find(object, name);
  if (member == nullptr) Fail(place, "missing member \"" + std::string(name) + "\"");
  return *member;
}

uint64_t ReadUnsigned(const nlohmann::json& value, const std::string& place, uint64_t max) {
  uint64_t number = 0;
  // An unsigned JSON number also counts as an integer, so it must be checked before the negative
  // case.
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    Fail(place, "must not be negative");
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::string_view digits = text;
    int base = 10;
    // Only "0x" with at least one digit after it switches to base 16. Example: "0x200014" is
    // 2097172. "0x" alone stays in base 10, stops at the 'x' and fails.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
      base = 16;
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    // Text that is empty, out of range for 64 bits, or has anything left after the digits fails. A
    // sign is never accepted for an unsigned type, so "-1" fails too.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      Fail(place, "\"" + text + "\" is not a number (decimal, or hexadecimal with 0x)");
    }
  } else {
    Fail(place, "must be a number (or a text such as \"0x200014\")");
  }
  if (number > max) Fail(place, std::to_string(number) + " is too large (at most " + std::to_string(max) + ")");
  return number;
}

int64_t ReadSigned(const nlohmann::json& value, const std::string& place, int64_t min, int64_t max) {
  // Only negative JSON integers are range-checked here. Non-negative numbers and texts go through
  // ReadUnsigned, which caps them at `max`.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const int64_t number = value.get<int64_t>();
    if (number < min || number > max) Fail(place, std::to_string(number) + " is out of range");
    return number;
  }
  const uint64_t number = ReadUnsigned(value, place, static_cast<uint64_t>(max));
  // This check catches a `min` above zero. Example: min 1 and value 0 fails here.
  if (static_cast<int64_t>(number) < min) Fail(place, std::to_string(number) + " is out of range");
  return static_cast<int64_t>(number);
}

bool ReadBool(const nlohmann::json& value, const std::string& place) {
  if (!value.is_boolean()) Fail(place, "must be true or false");
  return value.get<bool>();
}

std::string ReadNarrowText(const nlohmann::json& value, const std::string& place) {
  if (!value.is_string()) Fail(place, "must be a text");
  return value.get<std::string>();
}

std::u16string ReadText(const nlohmann::json& value, const std::string& place) {
  return Text::Utf8ToUtf16(ReadNarrowText(value, place));
}

std::vector<std::u16string> ReadTextList(const nlohmann::json& value, const std::string& place) {
  RequireArray(value, place);
  std::vector<std::u16string> texts;
  for (size_t index = 0; index < value.size(); ++index) texts.push_back(ReadText(value[index], Element(place, index)));
  return texts;
}

// Two digits make one byte, high digit first. Example: "4D 5A" gives 0x4D, 0x5A. Empty text gives
// no bytes.
std::vector<uint8_t> ParseHex(std::string_view hex, const std::string& place) {
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  int pending = -1;
  for (char c : hex) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\t') {
      // Whitespace is allowed only between whole bytes, so "4 D" fails.
      if (pending >= 0) Fail(place, "a space splits a byte");
      continue;
    } else {
      Fail(place, std::string("'") + c + "' is not a hexadecimal digit");
    }
    if (pending < 0) {
      pending = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(pending * 16 + digit));
      pending = -1;
    }
  }
  if (pending >= 0) Fail(place, "odd number of hexadecimal digits");
  return bytes;
}

std::vector<uint8_t> ReadByteSource(const nlohmann::json& object, const std::string& place,
                                    const std::filesystem::path& baseFolder,
                                    std::initializer_list<std::string_view> alsoAllowed) {
  if (!object.is_object()) Fail(place, "must be a JSON object");
  const nlohmann::json* hex = Find(object, "hex");
  const nlohmann::json* file = Find(object, "file");
  // Unknown members are refused before the hex/file choice is checked.
  for (const auto& [name, member] : object.items()) {
    bool known = name == "hex" || name == "file";
    for (std::string_view allowedName : alsoAllowed) known = known || name == allowedName;
    if (!known) Fail(place, "unknown member \"" + name + "\"");
  }
  // Both members missing, or both present, fails.
  if ((hex == nullptr) == (file == nullptr)) Fail(place, "give the bytes as exactly one of \"hex\" or \"file\"");
  if (hex != nullptr) return ParseHex(ReadNarrowText(*hex, Member(place, "hex")), Member(place, "hex"));

  const std::string name = ReadNarrowText(*file, Member(place, "file"));
  // A relative name is joined to `baseFolder`. An absolute name replaces it, as std::filesystem's
  // operator/ does.
  return ReadRegularFile(baseFolder / std::filesystem::path(name), Member(place, "file"));
}

}  // namespace Vexo::Host::ScenarioJson
