// The maker's file deletion: deletes one file through the machine's
// DeleteFileW (platform/os), so that it works on the simulated machine.
#pragma once

// True when the file was deleted; false (the machine's last error set) for a
// null path, a missing file, a directory or a file that may not be deleted.
bool TDeleteFile(const char16_t* path);
