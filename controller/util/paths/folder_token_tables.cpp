/*
 * Holds the constant tables behind three span accessors: the machine folder tokens keyed by
 * machine code, the shell folder tokens keyed by CSIDL number with their flags, and the
 * environment variables paired with their token names.
 */
#include "controller/util/paths/folder_token_tables.h"

namespace Vexo::Controller {
namespace {

// The native row comes first; each other row pairs a machine code with the suffixed token names
// registered for that machine's folders.
constexpr MachineFolderRow kMachineFolders[] = {
    {kNativeMachineRow, u"SYSTEM", u"PROGRAM_FILES", u"PROGRAM_FILES_COMMON"},
    {0x014C, u"SYSTEMX86", u"PROGRAM_FILESX86", u"PROGRAM_FILES_COMMONX86"},
    {0x01C4, u"SYSTEMARM", u"PROGRAM_FILESARM", u"PROGRAM_FILES_COMMONARM"},
    {0x8664, u"SYSTEMX8664", u"PROGRAM_FILESX8664", u"PROGRAM_FILES_COMMONX8664"},
};

// Rows are registered in this order and the first registration of a folder wins, so when two rows
// name one folder the earlier row's token is kept. Only the two desktop rows carry
// kSkipForRoamingProfile.
constexpr FolderTokenRow kFolderTokens[] = {
    {0, 0x02, u"PROGRAMS"},
    {0, 0x06, u"FAVORITES"},
    {0, 0x07, u"STARTUP"},
    {0, 0x08, u"RECENT"},
    {0, 0x09, u"SENDTO"},
    {0, 0x0B, u"STARTMENU"},
    {0, 0x05, u"MYDOCUMENTS"},
    {0, 0x0D, u"MYMUSIC"},
    {0, 0x0E, u"MYVIDEO"},
    {kSkipForRoamingProfile, 0x10, u"DESKTOPDIRECTORY"},
    {0, 0x13, u"NETHOOD"},
    {0, 0x14, u"FONTS"},
    {0, 0x16, u"COMMON_STARTMENU"},
    {0, 0x17, u"COMMON_PROGRAMS"},
    {0, 0x18, u"COMMON_STARTUP"},
    {kSkipForRoamingProfile, 0x19, u"COMMON_DESKTOPDIRECTORY"},
    {0, 0x1A, u"APPDATA"},
    {0, 0x1C, u"LOCAL_APPDATA"},
    {0, 0x1F, u"COMMON_FAVORITES"},
    {0, 0x20, u"INTERNET_CACHE"},
    {0, 0x21, u"COOKIES"},
    {0, 0x22, u"HISTORY"},
    {0, 0x23, u"COMMON_APPDATA"},
    {0, 0x24, u"WINDOWS"},
    {0, 0x27, u"MYPICTURES"},
    {0, 0x28, u"PROFILE"},
    {0, 0x2D, u"COMMON_TEMPLATES"},
    {0, 0x2E, u"COMMON_DOCUMENTS"},
    {0, 0x2F, u"COMMON_ADMINTOOLS"},
    {0, 0x30, u"ADMINTOOLS"},
    {0, 0x35, u"COMMON_MUSIC"},
    {0, 0x36, u"COMMON_PICTURES"},
    {0, 0x37, u"COMMON_VIDEO"},
    {0, 0x38, u"RESOURCES"},
    {0, 0x39, u"RESOURCES_LOCALIZED"},
    {0, 0x3B, u"CDBURN_AREA"},
};

// Each variable appears both as its %NAME% text and as its bare token. Because these rows come
// after the tables above, a variable naming an already registered folder adds no token of its own.
constexpr VariableTokenRow kVariableTokens[] = {
    // clang-format off
    {u"%PSModulePath%", u"PSModulePath"},
    {u"%VBOX_INSTALL_PATH%", u"VBOX_INSTALL_PATH"},
    {u"%VS100COMNTOOLS%", u"VS100COMNTOOLS"},
    {u"%VS71COMNTOOLS%", u"VS71COMNTOOLS"},
    {u"%VS80COMNTOOLS%", u"VS80COMNTOOLS"},
    {u"%VS90COMNTOOLS%", u"VS90COMNTOOLS"},
    {u"%SYSTEMDRIVE%", u"SYSTEMDRIVE"},
    {u"%HOMEDRIVE%", u"HOMEDRIVE"},
    // clang-format on
};

}  // namespace

// Each accessor returns a view of a static table, valid for the program's whole run.
std::span<const MachineFolderRow> MachineFolderTable() { return kMachineFolders; }
std::span<const FolderTokenRow> FolderTokenTable() { return kFolderTokens; }
std::span<const VariableTokenRow> VariableTokenTable() { return kVariableTokens; }

}  // namespace Vexo::Controller
