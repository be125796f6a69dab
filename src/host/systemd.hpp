// The user's systemd manager as the host services drive it: `systemctl --user …` with the
// runtime folder filled in when the environment lacks it (a login through su or a timer that
// was started without it).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "host/warnings.hpp"

namespace vandu::host {

// The XDG_RUNTIME_DIR to give a `systemctl --user` child: "/run/user/<uid>" when `current` (the
// variable's value, null when unset) is unset or empty, `uid` is not 0 and that folder exists (asked
// through `isDir`); otherwise nothing (the child inherits the environment as it is).
std::optional<std::string> userRuntimeDirFor(const char* current, uid_t uid,
                                             const std::function<bool(const std::string&)>& isDir);

// Options of a child that talks to the user's manager: XDG_RUNTIME_DIR filled in as
// userRuntimeDirFor says for this process's environment and user.
base::RunOptions userManagerOptions();

// The argument lists of the manager's programs, for a caller that hands them to another starter
// (systemd-run, a failure policy of base/proc): `systemctl --user <args…>`, `systemctl <args…>`
// (the system manager), `sudo systemctl <args…>` and `journalctl --user <args…>`.
std::vector<std::string> systemctlUserArgv(const std::vector<std::string>& args);
std::vector<std::string> systemctlSystemArgv(const std::vector<std::string>& args);
std::vector<std::string> sudoSystemctlArgv(const std::vector<std::string>& args);
std::vector<std::string> journalctlUserArgv(const std::vector<std::string>& args);

// The same commands as shell text, for a snippet run through `bash -c` here or sent to an instance
// as a command line: `systemctl --user <args…>`, `systemctl <args…>`, `sudo systemctl <args…>`,
// `journalctl --user <args…>` and `journalctl <args…>` (the system journal). The words are joined
// by blanks; a word holding anything but letters, digits and "%+,-./:=@_" is single-quoted, so an
// argument stays one word. Redirections and the rest of the snippet are the caller's. Nothing is
// written about XDG_RUNTIME_DIR: the snippet's shell hands its children the environment it was
// started with, which is where the caller decides about the runtime folder.
std::string systemctlUserShell(const std::vector<std::string>& args);
std::string systemctlSystemShell(const std::vector<std::string>& args);
std::string sudoSystemctlShell(const std::vector<std::string>& args);
std::string journalctlUserShell(const std::vector<std::string>& args);
std::string journalctlSystemShell(const std::vector<std::string>& args);

// Runs one of those with `opts` exactly as given (the environment is not changed; pass
// userManagerOptions() for the runtime folder). Like base::run, throws only when the program
// cannot be started.
base::RunResult systemctlUser(const std::vector<std::string>& args, const base::RunOptions& opts = {});
base::RunResult systemctlSystem(const std::vector<std::string>& args, const base::RunOptions& opts = {});
base::RunResult sudoSystemctl(const std::vector<std::string>& args, const base::RunOptions& opts = {});
base::RunResult journalctlUser(const std::vector<std::string>& args, const base::RunOptions& opts = {});

// Runs `systemctl --user <args…>` with standard output and standard error captured together and
// XDG_RUNTIME_DIR filled in as userRuntimeDirFor says. A failure (the program missing, a
// non-zero exit) is not reported to the caller: it only gives the warning
// "systemctl --user <args joined by blanks> failed: <error> — <trimmed output>" to `warnFn`
// (the process-wide warning sink when empty).
void systemctlUserCmd(const std::vector<std::string>& args, const WarnFunc& warnFn = {});

// The one way a value reaches a unit file: the "Environment=" assignment of `name` to `value` as
// systemd reads it back unchanged. A plain value is written bare ("Environment=K=v"); one with a
// blank, quote, backslash, "%" (a specifier to systemd) or control character is written quoted
// with C escapes and "%%", so no value can end the line or add a directive.
std::string unitEnvironmentLine(const std::string& name, const std::string& value);

// The variables a service gets from its unit file and drop-ins, read as systemd 252 reads them:
// the first of `unitDirs` that holds "<unit>" is the unit file (none when it is masked), then the
// "*.conf" drop-ins of "<unit>.d" and "service.d" in those folders (a name in an earlier folder
// hiding the same name in a later one) in the order of their names; in the [Service] sections,
// Environment= (words, quotes, C escapes, specifiers such as "%h" for `home`; an empty one clears
// the list), then the EnvironmentFile= files (globs; "-" before the path: a failure is skipped;
// an empty one clears the list; a path with "." or ".." is ignored, as systemd does), then
// UnsetEnvironment=. Continued lines, comments and environment files are read as systemd reads
// them. `complete` is false where a value cannot be told here: an unreadable file, a specifier
// not read here, a file systemd would refuse.
struct UnitEnvironment {
  bool found = false;  // the unit file exists
  bool complete = true;
  std::map<std::string, std::string> values;
};
UnitEnvironment unitFileEnvironment(const std::vector<std::string>& unitDirs, const std::string& unit,
                                    const std::string& home);

// The folders of the system manager's unit files, and of the user manager's for `home`, in
// systemd's order of precedence (the runtime folders of a running manager aside).
std::vector<std::string> systemUnitDirs();
std::vector<std::string> userUnitDirs(const std::string& home);

// Where a service is looked for: the user's home, the folders of the file reader, and whether the
// managers are asked first.
struct UnitSearch {
  std::string home;
  std::vector<std::string> userDirs;
  std::vector<std::string> systemDirs;
  bool askManagers = true;
};
UnitSearch unitSearchFor(const std::string& home);

// The environment of the service that is given `file` on its command line (a word of its
// ExecStart= that is the path, or ends in "=<path>"; the user's units first, then the system's).
// Each manager that answers is asked: the unit's main process's environment where it runs and
// can be read here (/proc/<pid>/environ), else `systemctl show`'s Environment=, EnvironmentFiles=
// and UnsetEnvironment= on top of `systemctl show-environment` (environment.d, set-environment),
// the environment files read here. A manager that does not answer has its unit files read
// (unitFileEnvironment's rules, the user manager's environment.d from systemd's own generators).
// `found` is false when no unit names the file. Where the values are the running process's,
// `atStart` is what a restart would give it now, read as for a unit that does not run: it differs
// where the unit (a drop-in and daemon-reload), its environment files or the manager's
// environment changed since the process started.
struct ServiceEnvironment {
  bool found = false;
  std::string unit;    // "caddy.service"
  bool system = false;  // a unit of the system manager
  std::string source;  // "the running process" or "the unit"
  bool complete = true;
  std::map<std::string, std::string> values;
  struct Start {
    bool complete = true;
    std::map<std::string, std::string> values;
  };
  std::optional<Start> atStart;
};
ServiceEnvironment environmentOfServiceFor(const std::string& file, const UnitSearch& search);

// The active state of a user unit as `systemctl --user is-active <unit>` prints it ("active",
// "activating", "failed" …), trimmed. The exit status is ignored; a systemctl that cannot be
// started gives "".
std::string systemctlActiveState(const std::string& unit);

// What `journalctl --user -u <unit> --no-pager -n <lines> [--since <since>]` printed (standard
// output and standard error together) and how it ended: `error` is "" when it exited 0, else the
// exit ("exit status 1") or the start failure.
struct JournalOutput {
  std::string output;
  std::string error;
};
JournalOutput journalLines(const std::string& unit, const std::string& since, int lines);

}  // namespace vandu::host
