// The block-unknown settings: which folders and drive kinds count as risky
// for unclassified programs, which programs are script hosts, and which
// checks are switched on. Read once when the controller is built, from the
// enciphered data file "KVXOLBU.dat" or else from the built-in document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/maker/kvlxml/kvlxml.h"

namespace Vexo::Controller {

inline constexpr uint32_t kBlockUnknownDefaultSizeLimit = 52428800;

// Positions of the check switches in `State`.
inline constexpr size_t kBlockUnknownHighRisk = 0;
inline constexpr size_t kBlockUnknownMediumRisk = 1;
inline constexpr size_t kBlockUnknownUnits = 2;
inline constexpr size_t kBlockUnknownLowRisk = 4;

struct BlockUnknownSettings {
  uint32_t LimitSizeRules = kBlockUnknownDefaultSizeLimit;  // bytes; a file must be smaller
  int32_t Fileage = 0;                                      // seconds; 0 makes every file new
  std::vector<std::u16string> FoldersHrisk;
  std::vector<std::u16string> FoldersMrisk;
  std::vector<std::u16string> FoldersLrisk;
  std::vector<std::u16string> UnitRisk;
  std::vector<std::u16string> FileScript;
  std::vector<std::u16string> State;  // one switch per check, read by position
  std::vector<std::u16string> L5;     // hosts whose low-risk launches count
  bool ApplyExclusionsFileScript = false;
  std::u16string Separator;

  // Whether the canonical path is a script host. With
  // ApplyExclusionsFileScript no file on a remote drive is one.
  bool IsFileScriptHost(std::u16string_view canonicalPath) const;
  // The first character of State[position]; '0' (off) for a position not
  // given, NUL (on) for an empty text.
  char16_t StateSwitch(size_t position) const;
};

// The document built into the controller, used when "KVXOLBU.dat" cannot be
// read (UTF-8).
std::string_view BuiltInBlockUnknownDocument();

// Parses a settings document into `settings`. A document that does not
// parse or has another root is refused whole: `settings` keeps what it held
// and the answer is false. Elements the document lacks keep their values.
bool ParseBlockUnknownSettings(const char* text, size_t length, BlockUnknownSettings& settings);

// Empties `list` and appends the text of each child element of `element`
// named `childName`; answers the count appended.
size_t ReadXmlTextList(KvlXmlNode* element, const char* childName, std::vector<std::u16string>& list);

// Initialises the settings and loads "KVXOLBU.dat" (deleted by the reader),
// or the built-in document when the file cannot be read or is refused.
void LoadBlockUnknownSettings(BlockUnknownSettings& settings);

// The controller's settings: null before the controller made them and after
// it destroyed them. The analysis threads read them without a lock; they do
// not change while installed.
const BlockUnknownSettings* TheBlockUnknownSettings();
void InstallBlockUnknownSettings(const BlockUnknownSettings* settings);

}  // namespace Vexo::Controller
