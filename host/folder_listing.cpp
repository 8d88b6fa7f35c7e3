/*
 * Reads the scenario's folder list and writes one JSON line per folder with its attributes,
 * creation security descriptor and entries, as they stand when called. ReadListFolders validates
 * the input, then WriteFolderListings builds each line through FolderLine and flushes once at the
 * end.
 */
#include "host/folder_listing.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "host/output_writer.h"
#include "host/scenario.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/security_descriptors.h"
#include "platform/text/text.h"

namespace Vexo::Host {
namespace {

using Line = nlohmann::ordered_json;

std::string Utf8(std::u16string_view text) { return Text::Utf16ToUtf8(text); }

Line FolderLine(const std::u16string& folder) {
  Line line;
  line["kind"] = "folder";
  line["phase"] = "end";
  line["path"] = Utf8(folder);
  const Os::DWORD attributes = Os::GetFileAttributesW(folder.c_str());
  // A missing path, or a path that is not a directory, gets only exists false.
  if (attributes == Os::INVALID_FILE_ATTRIBUTES || (attributes & Os::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    line["exists"] = false;
    return line;
  }
  line["attributes"] = HexText32(attributes);
  const std::optional<std::u16string> descriptor = Os::CreationSecurityDescriptorText(folder);
  // Omitted when there is no descriptor text or it is empty.
  if (descriptor && !descriptor->empty()) {
    line["descriptor"] = Utf8(*descriptor);
  }
  Line entries = Line::array();
  Os::WIN32_FIND_DATAW data{};
  // The pattern is the folder plus a backslash-star; if the search fails, the entries stay an
  // empty array.
  Os::HANDLE find = Os::FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find != Os::INVALID_HANDLE_VALUE) {
    do {
      const std::u16string name = data.cFileName;
      // Skips the self and parent entries.
      if (name == u"." || name == u"..") {
        continue;
      }
      Line entry;
      entry["name"] = Utf8(name);
      if ((data.dwFileAttributes & Os::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        entry["directory"] = true;
      } else {
        // Combines the two halves: high 1 and low 16 give 4294967312.
        entry["size"] = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      }
      entry["attributes"] = HexText32(data.dwFileAttributes);
      entries.push_back(std::move(entry));
    } while (Os::FindNextFileW(find, &data) != 0);
    Os::FindClose(find);
  }
  line["entries"] = std::move(entries);
  return line;
}

}  // namespace

std::vector<std::u16string> ReadListFolders(const nlohmann::json& value) {
  const std::string member(kListFoldersMember);
  // Rejects a non-array value, or any element that is not a non-empty string, naming the index, as
  // in "list_folders[2]".
  if (!value.is_array()) {
    throw ScenarioError(member + ": must be an array of folder paths");
  }
  std::vector<std::u16string> folders;
  for (size_t index = 0; index < value.size(); ++index) {
    const nlohmann::json& element = value[index];
    if (!element.is_string() || element.get<std::string>().empty()) {
      throw ScenarioError(member + "[" + std::to_string(index) + "]: must be a folder path");
    }
    folders.push_back(Text::Utf8ToUtf16(element.get<std::string>()));
  }
  return folders;
}

void WriteFolderListings(std::ostream& out, const std::vector<std::u16string>& folders) {
  for (const auto& folder : folders) {
    // Compact output; invalid UTF-8 is replaced instead of throwing.
    out << FolderLine(folder).dump(-1, ' ', false, Line::error_handler_t::replace) << '\n';
  }
  out.flush();
}

}  // namespace Vexo::Host
