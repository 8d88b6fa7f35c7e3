/*
 * Decides whether a process is a trusted Windows system process through three checks that must all
 * pass. Its lower-cased file name must be in the caller's name set, its normalized full path must
 * be one of the paths listed for that name, and its chain of parents must match one of the chains
 * listed for that name. Both tables are built on first use and only read after that. Names and
 * paths are compared after lower-casing ASCII letters only, so any other character must match
 * exactly. Ancestors are fetched one at a time through LineageProcess::Parent.
 */
#include "controller/rules/system_lineage.h"

#include <vector>

namespace Vexo::Controller {

namespace {

// The names that BuildSystemImageSet copies; each of them also keys one row of both tables below.
constexpr const char16_t* kSystemImageNames[] = {
    u"smss.exe",     u"wininit.exe",  u"winlogon.exe", u"csrss.exe",           u"services.exe", u"lsass.exe",
    u"explorer.exe", u"userinit.exe", u"sihost.exe",   u"shellappruntime.exe", u"taskhostw.exe"};

struct TrustedImagePathRow {
  const char16_t* name;
  std::vector<std::u16string_view> paths;
};

// A name with no row here would pass the path check with any path; every name in kSystemImageNames
// has a row. The paths all lie under c:\windows, so a system program found anywhere else is not
// trusted.
const std::vector<TrustedImagePathRow>& TrustedImagePathTable() {
  static const std::vector<TrustedImagePathRow> table = {
      {u"explorer.exe",
       {u"c:\\windows\\explorer.exe", u"c:\\windows\\system32\\explorer.exe", u"c:\\windows\\syswow64\\explorer.exe"}},
      {u"userinit.exe", {u"c:\\windows\\system32\\userinit.exe", u"c:\\windows\\syswow64\\userinit.exe"}},
      {u"services.exe", {u"c:\\windows\\system32\\services.exe"}},
      {u"lsass.exe", {u"c:\\windows\\system32\\lsass.exe"}},
      {u"wininit.exe", {u"c:\\windows\\system32\\wininit.exe"}},
      {u"csrss.exe", {u"c:\\windows\\system32\\csrss.exe"}},
      {u"winlogon.exe", {u"c:\\windows\\system32\\winlogon.exe", u"c:\\windows\\syswow64\\winlogon.exe"}},
      {u"sihost.exe", {u"c:\\windows\\system32\\sihost.exe", u"c:\\windows\\syswow64\\sihost.exe"}},
      {u"taskhostw.exe", {u"c:\\windows\\system32\\taskhostw.exe", u"c:\\windows\\syswow64\\taskhostw.exe"}},
      {u"shellappruntime.exe",
       {u"c:\\windows\\system32\\shellappruntime.exe", u"c:\\windows\\syswow64\\shellappruntime.exe"}},
      {u"smss.exe", {u"c:\\windows\\system32\\smss.exe"}},
  };
  return table;
}

// Chains list the parent first, then the grandparent; an empty chain is "no
// known parent".
using Chain = std::vector<std::u16string_view>;
struct ExpectedAncestryRow {
  const char16_t* name;
  std::vector<Chain> chains;
};

// A process matches when any one of its chains matches. A chain matches when the nearest ancestors
// carry its names in order; ancestors beyond the chain are not checked, so {winlogon.exe} accepts
// a winlogon parent whatever that parent's own parent is. An empty chain matches only a process
// with no parent, which is the only case accepted for smss.exe.
const std::vector<ExpectedAncestryRow>& ExpectedAncestryTable() {
  static const std::vector<ExpectedAncestryRow> table = {
      {u"userinit.exe", {{u"winlogon.exe", u"smss.exe"}, {u"winlogon.exe"}}},
      {u"explorer.exe", {{u"userinit.exe", u"winlogon.exe", u"smss.exe"}, {u"userinit.exe", u"winlogon.exe"}, {}}},
      {u"shellappruntime.exe", {{u"sihost.exe", u"wininit.exe", u"smss.exe"}, {u"sihost.exe", u"wininit.exe"}}},
      {u"sihost.exe", {{u"wininit.exe", u"smss.exe"}, {u"wininit.exe"}}},
      {u"taskhostw.exe", {{u"services.exe", u"wininit.exe", u"smss.exe"}, {u"services.exe", u"wininit.exe"}}},
      {u"wininit.exe", {{u"smss.exe"}, {}}},
      {u"csrss.exe", {{u"smss.exe"}, {}}},
      {u"winlogon.exe", {{u"smss.exe"}, {}}},
      {u"services.exe", {{u"wininit.exe", u"smss.exe"}, {u"wininit.exe"}}},
      {u"lsass.exe", {{u"wininit.exe", u"smss.exe"}, {u"wininit.exe"}}},
      {u"smss.exe", {{}}},
  };
  return table;
}

// Only A to Z are changed; other units, non-ASCII letters included, stay as they are.
std::u16string LowerAscii(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& unit : lower) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return lower;
}

}  // namespace

std::unordered_set<std::u16string> BuildSystemImageSet() {
  std::unordered_set<std::u16string> names;
  for (const char16_t* name : kSystemImageNames) names.insert(name);
  return names;
}

// Example: "C:\Windows\Explorer.EXE" gives "explorer.exe". A path ending in a separator, such as
// "c:\dir\", gives the whole lowered path.
std::u16string GetImageFileNameLower(std::u16string_view path) {
  std::u16string lower = LowerAscii(path);
  const size_t separator = lower.find_last_of(u"\\/");
  if (separator != std::u16string::npos && separator + 1 < lower.size()) return lower.substr(separator + 1);
  return lower;
}

std::u16string NormalizeImagePathLower(std::u16string_view path) {
  std::u16string lower = LowerAscii(path);
  // Only the "\\?\" prefix is removed: "\\?\C:\Windows\System32\LSASS.EXE" gives
  // "c:\windows\system32\lsass.exe". Other prefixes stay, and a path that keeps one matches no
  // table path.
  if (lower.size() > 3 && lower.compare(0, 4, u"\\\\?\\") == 0) lower.erase(0, 4);
  return lower;
}

bool MatchesExpectedAncestry(const LineageProcess& process, std::u16string_view name) {
  const ExpectedAncestryRow* row = nullptr;
  for (const ExpectedAncestryRow& candidate : ExpectedAncestryTable()) {
    // The last matching row is kept; the names in the table are unique, so at most one row
    // matches. A name with no row makes the check fail.
    if (name == candidate.name) row = &candidate;
  }
  if (row == nullptr) return false;
  // The parent is fetched once and shared by every chain tried below.
  const std::unique_ptr<LineageProcess> parent = process.Parent();
  for (const Chain& chain : row->chains) {
    if (chain.empty()) {
      if (parent == nullptr) return true;
      continue;
    }
    if (parent == nullptr) continue;
    const LineageProcess* current = parent.get();
    std::unique_ptr<LineageProcess> held;
    size_t step = 0;
    bool differs = false;
    // step counts the ancestors matched so far. The next parent is fetched only while another name
    // remains, and held owns it, because current points into it. If the lineage runs out first,
    // the loop ends with step < chain.size() and the chain fails.
    while (current != nullptr && step < chain.size()) {
      if (GetImageFileNameLower(current->ImagePath()) != chain[step]) {
        differs = true;
        break;
      }
      ++step;
      if (step < chain.size()) {
        held = current->Parent();
        current = held.get();
      }
    }
    if (!differs && step == chain.size()) return true;
  }
  return false;
}

bool IsTrustedSystemProcess(const LineageProcess& process, const std::unordered_set<std::u16string>& systemNames) {
  const std::u16string imagePath = process.ImagePath();
  const std::u16string name = GetImageFileNameLower(imagePath);
  const std::u16string path = NormalizeImagePathLower(imagePath);
  // The name is checked against the caller's set first, so a name the caller leaves out is never
  // trusted, whatever the tables say.
  if (systemNames.count(name) == 0) return false;
  for (const TrustedImagePathRow& row : TrustedImagePathTable()) {
    if (name != row.name) continue;
    bool allowed = false;
    // Only the row of this name is used, and its paths are compared whole and exactly after
    // normalization.
    for (std::u16string_view candidate : row.paths) allowed = allowed || path == candidate;
    if (!allowed) return false;
  }
  return MatchesExpectedAncestry(process, name);
}

}  // namespace Vexo::Controller
