// Reading the members of a scenario's JSON with errors that name their place:
// every reader takes the place of the value it reads ("machine.files[2].path",
// "step 3 (notification): values.OLEvent") and throws ScenarioError as
// "<place>: <fault>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Vexo::Host::ScenarioJson {

[[noreturn]] void Fail(const std::string& place, std::string_view fault);

// The largest file that a scenario, or the bytes a step names, is read from.
inline constexpr uint64_t kMaxFileSize = 64 * 1024 * 1024;

// The JSON document of a scenario. Text that is not JSON fails as "scenario:
// not valid JSON: ..." with its line and column; a value the parser cannot
// hold (a number that overflows) fails at the place of the value, named as
// the readers below name it ("step 1 (advance_ms): number overflow ...").
nlohmann::json ParseDocument(std::string_view text);

// The bytes of a regular file of at most kMaxFileSize bytes; a folder, a
// device, a pipe, a larger or a missing file fails at `place`.
std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& path, const std::string& place);

// "<place>.<name>", or the name alone at the top.
std::string Member(const std::string& place, std::string_view name);
// "<place>[<index>]".
std::string Element(const std::string& place, size_t index);

// The object at `place`, with no member outside `allowed`.
const nlohmann::json& RequireObject(const nlohmann::json& value, const std::string& place,
                                    std::initializer_list<std::string_view> allowed);
const nlohmann::json& RequireArray(const nlohmann::json& value, const std::string& place);
// The member, which must be there.
const nlohmann::json& Require(const nlohmann::json& object, std::string_view name, const std::string& place);
// The member, or null when it is absent.
const nlohmann::json* Find(const nlohmann::json& object, std::string_view name);

// A number given as a JSON number, or as a text in decimal or with "0x" in
// hexadecimal (ids and codes read best in hexadecimal); at most `max`.
uint64_t ReadUnsigned(const nlohmann::json& value, const std::string& place, uint64_t max);
int64_t ReadSigned(const nlohmann::json& value, const std::string& place, int64_t min, int64_t max);
bool ReadBool(const nlohmann::json& value, const std::string& place);
// A JSON text as UTF-16.
std::u16string ReadText(const nlohmann::json& value, const std::string& place);
std::string ReadNarrowText(const nlohmann::json& value, const std::string& place);
std::vector<std::u16string> ReadTextList(const nlohmann::json& value, const std::string& place);

// Bytes given as exactly one of {"hex": "4D5A..."} (spaces allowed between
// bytes) or {"file": "relative/or/absolute/path"} (read from `baseFolder`, a
// regular file of at most kMaxFileSize bytes), beside the members in
// `alsoAllowed`.
std::vector<uint8_t> ReadByteSource(const nlohmann::json& object, const std::string& place,
                                    const std::filesystem::path& baseFolder,
                                    std::initializer_list<std::string_view> alsoAllowed);
std::vector<uint8_t> ParseHex(std::string_view hex, const std::string& place);

}  // namespace Vexo::Host::ScenarioJson
