// The unknown-file submission of an operation after a successful act: the
// file it wrote or opened, a second file it names and the acting image are
// offered to the host's analysis service, each once (status 11 marks a
// file sent; the mark is taken back when the file could not be sent).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

class COperationInfoBase;
struct FileRecord;
struct PathRecord;

// Nothing unless item 0x01012005 is on.
void SubmitUnknownFiles(COperationInfoBase& operation);
// Sends the file unless its path names a directory; false when it was not
// handed over.
bool SendFileForAnalysis(std::u16string_view path, const std::array<uint8_t, 16>& md5, Os::HANDLE token);
// The record-guarded submissions.
void SubmitUnknownFileRecord(COperationInfoBase& operation, std::u16string_view path, FileRecord* record,
                             Os::HANDLE token);
void SubmitUnknownPath(std::u16string_view path, PathRecord* record, Os::HANDLE token);
// Whether a target file of the operation qualifies as a script-like file to
// send.
bool IsSubmittableFile(COperationInfoBase& operation, std::u16string_view path);

}  // namespace Vexo::Controller
