// The host's path canonizer engine: turns a path as a driver reports it into
// the canonical form that log lines, rules and records use, turns canonical
// texts back into paths, and knows the users' tokens and Outlook secure temp
// folders.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "platform/os/win_types.h"

// One text the engine answers, with one reference for the caller.
class CanonizerText : public IVexoInterface {
 public:
  // The text, NUL-terminated UTF-16; valid while the object lives.
  virtual const char16_t* GetText() = 0;

 protected:
  ~CanonizerText() = default;
};

// Operations in table order after the three root operations. Every answer
// object is the caller's to release; null when the engine has no answer.
class PathCanonizer : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{4693FFC9-4A5E-1656-6EA4-2CBA422BDEFA}");

  // The canonical text of `path` for the user of the token (may be null).
  virtual CanonizerText* Canonicalize(const char16_t* path, Vexo::Os::HANDLE token) = 0;

  // The canonical text of `path` for a process: the user's token and text
  // (may be empty), and the 64-bit process key in two halves, low first.
  virtual CanonizerText* CanonicalizeForProcess(const char16_t* path, Vexo::Os::HANDLE token, const char16_t* user,
                                                uint32_t processKeyLow, uint32_t processKeyHigh) = 0;

  // The path behind a canonical text, for the user.
  virtual CanonizerText* Decanonicalize(const char16_t* user, const char16_t* text) = 0;

  // The user's token, owned by the engine (the caller never closes it);
  // null when it knows none.
  virtual Vexo::Os::HANDLE GetUserToken(const char16_t* user) = 0;

  // The user's Outlook secure temp folders as one '|'-separated text.
  virtual CanonizerText* GetOutlookSecureTempFolders(const char16_t* user) = 0;

  // The engine's state value.
  virtual uint32_t QueryState() = 0;

 protected:
  ~PathCanonizer() = default;
};
