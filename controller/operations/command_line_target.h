// The command-line target of a process start: the file, script or address
// that the started program's command line names (an interpreter's script,
// the program cmd.exe runs, inline code recognised by its language) becomes
// the operation's second path, with the kind of target beside it. The
// deep-hardening command rules, the alert and the line writers read it.
#pragma once

namespace Vexo::Controller {

class COperationInfoBase;

// Takes the target of a process start's command line as the operation's
// second path, with its kind (nothing for other kinds, without an event or
// command line, or when the second path is set already). For a file named
// by a process other than System, the file's path record becomes the
// operation's second path record, with its tracked-origin flag and time.
void TakeCommandLineTarget(COperationInfoBase& operation);

}  // namespace Vexo::Controller
