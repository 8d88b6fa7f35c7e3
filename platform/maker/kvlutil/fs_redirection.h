// The WOW64 file-system redirection calls of the maker's utility library.
//
// They act on the system's redirector, as the maker's library does on
// Windows: the disable and revert calls switch the calling thread's
// redirection off and back through kernel32's Wow64DisableWow64FsRedirection
// and Wow64RevertWow64FsRedirection (looked up by name; on a system without
// WOW64 they are absent or refuse, and only this library's own record
// changes), and a path counts as redirected when the calling process runs
// under WOW64 and the path lies in the system directory. Per thread, the
// library also keeps its own record of whether it switched redirection off,
// with the previous state handed back by the disable call and restored by
// the revert call. Tests may name further redirected folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when the zero-terminated path lies in a redirected folder: it begins,
// ignoring case (process locale), with the system directory of a WOW64
// process or with a configured prefix, followed by '\' or the end of the
// path. A leading "\\?\" or "\??\" is ignored. flags is the caller's selector
// (11 in every call); it does not change the answer.
bool OSUtil_IsFileRedirectedByFs(const char16_t* path, uint32_t flags);

// Switches redirection off for the calling thread and stores the previous
// state in *oldValue, for OSUtil_RevertWow32FsRedirection. False (nothing
// changed) when oldValue is null.
bool OSUtil_DisableWow32FsRedirection(void** oldValue);

// Restores the calling thread's state saved by the disable call. False
// (nothing changed) for a value that the disable call did not hand out to
// this thread, or that was reverted already.
bool OSUtil_RevertWow32FsRedirection(void* oldValue);

// Replaces the process's list of further redirected folders, e.g.
// "C:\Program Files"; a trailing '\' is ignored. The system directory of a
// WOW64 process is redirected whatever the list holds.
void KvlUtilSetRedirectedPathPrefixes(std::vector<std::u16string> prefixes);

// Whether the calling thread has switched redirection off through this
// library.
bool KvlUtilIsFsRedirectionDisabled();
