// The vocabulary of the decoys: the two decoy directory names, the marker
// that is the stem of every decoy file, the 66 decoy extensions and the two
// extensions never written, and the decoy-name test.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace Vexo::Decoy {

// "!QVHS.Bin" first, then the same name after a Greek capital omega.
inline constexpr std::array<std::u16string_view, 2> kDecoyDirectoryNames = {u"!QVHS.Bin", u"\u03A9QVHS.Bin"};

inline constexpr std::string_view kDecoyMarker = "qvhs_critical_file";

// In byte order.
inline constexpr std::array<std::string_view, 66> kDecoyExtensions = {
    "3g2",  "3gp",   "7z",  "accdb", "aep",  "ai",   "aif",  "ait",  "asf",  "avi",  "backup", "bak",  "bmp",  "c",
    "cer",  "class", "cpp", "crt",   "cs",   "csv",  "dat",  "doc",  "docb", "docm", "docx",   "dotm", "dotx", "dwg",
    "eps",  "exif",  "flv", "gif",   "java", "jpe",  "jpeg", "jpg",  "mp4",  "mpeg", "mpg",    "odt",  "p12",  "pdf",
    "pem",  "pfx",   "png", "potm",  "potx", "ppam", "ppsm", "ppsx", "pptm", "pptx", "rtf",    "sql",  "text", "txt",
    "vmdk", "wma",   "wmv", "wps",   "xlsb", "xlsm", "xlsx", "xltm", "xltx", "zip",
};

inline constexpr std::array<std::string_view, 2> kExcludedExtensions = {"eml", "rss"};

bool IsDecoyExtension(std::string_view lowerExtension);
bool IsExcludedExtension(std::string_view lowerExtension);

// True when the extension (any ASCII case) is a decoy extension and the stem
// is the marker, ignoring ASCII case.
bool IsDecoyName(std::string_view stem, std::string_view extension);

// The decoy-name test of a path's last component (its directory is not
// looked at): the extension is the text after the last '.', without leading
// dots; the stem is the text before that dot.
bool IsDecoyFile(std::u16string_view path);

// The decoy file of an extension in a directory given with or without its
// final '\': <directory>\qvhs_critical_file.<extension>.
std::string DecoyFilePath(std::string_view directory, std::string_view extension);

}  // namespace Vexo::Decoy
