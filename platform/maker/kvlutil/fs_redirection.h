// The WOW64 file-system redirection calls of the maker's utility library.
//
// Our machines have no WOW64 redirector. The stand-in keeps the state that
// Windows keeps: per thread, whether redirection is switched off, with the
// previous state handed back by the disable call and restored by the revert
// call. Which paths count as redirected is a per-process list of path
// prefixes (empty by default: nothing is redirected) that tests and the
// simulated machine set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when the zero-terminated path lies in a redirected folder: it begins,
// ignoring case (process locale), with a configured prefix followed by '\' or
// the end of the path. A leading "\\?\" or "\??\" is ignored. flags is the
// caller's selector (11 in every call); it does not change the answer.
bool OSUtil_IsFileRedirectedByFs(const char16_t* path, uint32_t flags);

// Switches redirection off for the calling thread and stores the previous
// state in *oldValue, for OSUtil_RevertWow32FsRedirection. False (nothing
// changed) when oldValue is null.
bool OSUtil_DisableWow32FsRedirection(void** oldValue);

// Restores the calling thread's state saved by the disable call. False
// (nothing changed) for a value that the disable call did not hand out.
bool OSUtil_RevertWow32FsRedirection(void* oldValue);

// Replaces the process's list of redirected folders, e.g.
// "C:\Windows\System32"; a trailing '\' is ignored. An empty list turns
// redirection off for every path.
void KvlUtilSetRedirectedPathPrefixes(std::vector<std::u16string> prefixes);

// Whether the calling thread has switched redirection off; the simulated
// machine asks this when it resolves a path.
bool KvlUtilIsFsRedirectionDisabled();
