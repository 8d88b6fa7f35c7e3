// The path canonizer: every path that the controller logs, hashes into a key
// or matches against a rule is first turned into a canonical text "d|rest"
// or "d|TOKEN|rest" that is the same for every user and machine (d the drive
// type of the path's directory, TOKEN a folder token, rest beginning with
// '\').
//
// Two generations behind one class: CCanonizer forwards every request to the
// host's PathCanonizer engine and falls back to the input when it has none;
// CCanonizerR15Embed (canonizer_r15.h) builds the text itself. One canonizer
// exists per loaded controller, in a module-wide slot.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/vexo_ptr.h"
#include "hostapi/path_canonizer.h"
#include "platform/os/win_types.h"

class IConfigurable;

namespace Vexo::Controller {

class CCanonizer {
 public:
  // Keeps the host interface to ask for the engine later; no engine yet.
  explicit CCanonizer(IVexoInterface* host);
  virtual ~CCanonizer();
  CCanonizer(const CCanonizer&) = delete;
  CCanonizer& operator=(const CCanonizer&) = delete;

  // The canonical form that events keep of a path seen for the token's user.
  virtual std::u16string Canonicalize(std::u16string_view path, Os::HANDLE token);
  // The canonical text of a path for a process: its user's token and text
  // (may be empty) and the 64-bit process key.
  virtual std::u16string CanonicalizeForProcess(std::u16string_view path, Os::HANDLE token, std::u16string_view user,
                                                uint64_t processKey);
  // The path behind a canonical text, for the user.
  virtual std::u16string Decanonicalize(std::u16string_view user, std::u16string_view text);
  // The user's token, owned by the canonizer or the engine: never closed by
  // the caller. Null when none is known.
  virtual Os::HANDLE GetUserToken(std::u16string_view user);
  virtual std::vector<std::u16string> GetOutlookSecureTempFolders(std::u16string_view user);
  virtual uint32_t QueryState();

  // At the first service-initialisation-ended event: releases any engine
  // held and asks the host for {4693FFC9-4A5E-1656-6EA4-2CBA422BDEFA} (null
  // when refused or without a host).
  void BindEngine();

  // The engine with a reference of the caller's; null when none is bound.
  VexoPtr<PathCanonizer> Engine() const;

 protected:
  IVexoInterface* Host() const { return m_host; }

 private:
  mutable std::mutex m_engineLock;  // the engine may be bound while others read it
  VexoPtr<PathCanonizer> m_engine;
  IVexoInterface* const m_host;
};

// The module-wide canonizer, or null.
CCanonizer* TheCanonizer();

// Creates the module's canonizer: the engine-forwarding generation when a
// configuration is given and the agent version (item 0x01012019, decided
// once) is at or above "03.20.00.0000", else the embedded generation. Any
// canonizer made before is destroyed first. Answers the new canonizer.
CCanonizer* CreateCanonizer(IVexoInterface* host, IConfigurable* configuration);

// Destroys the module's canonizer (the embedded one's resolver with it).
void DestroyCanonizer();

}  // namespace Vexo::Controller
