// The local web front's configuration: which Caddyfile is in use, where a new `handle` block
// goes, adding the web-chat route, the system-Caddy conflict, reloading Caddy, and the port of an
// app's unit. Used by the web-chat set-up, the Caddyfile repair, the custom domains and the apps.
//
// Every read-modify-write of a Caddyfile holds the file's lock (lockCaddyfile) for the whole
// cycle, wherever the file lives, so the editors of the same file never lose each other's change.
// Nothing here prints: results are returned, warnings go through a WarnFunc.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::base {
struct RunOptions;
struct RunOutcome;
}  // namespace vandu::base

namespace vandu::host {
struct ServiceEnvironment;
}  // namespace vandu::host

namespace vandu::caddy {

struct CaddyFront;

// The Caddyfile of a system-wide Caddy (kind "system").
inline constexpr std::string_view kSystemCaddyfile = "/etc/caddy/Caddyfile";
// The web-chat plugin's local port.
inline constexpr int kWebChatPort = 42000;

// A one-line warning for the caller to show (or drop).
using WarnFunc = std::function<void(const std::string&)>;

// One step report of the web-chat set-up (and of the Caddy helpers it uses): status "ok",
// "fixed", "skip" or "error" and a detail text for people.
struct chatSetupStep {
  std::string Name;
  std::string Status;
  std::string Detail;
};

struct CaddyfileLocation {
  std::string Path;
  std::string Kind;  // "user" or "system"
};

// The Caddyfile in use. The user unit ~/.config/systemd/user/caddy.service wins when its first
// ExecStart=/ExecReload= line holding "--config " names an existing file ("%h" is the home
// folder); then the first existing of ~/Caddyfile, ~/.openclaw/Caddyfile,
// ~/.config/caddy/Caddyfile; then /etc/caddy/Caddyfile (kind "system"); else ~/Caddyfile.
// Only a candidate that is not there (ENOENT, or ENOTDIR for a part of its path that is no
// folder) is passed over: one that cannot be examined (a folder on its way that does not let this
// user through, EACCES) may be the file in use, so the search stops there and throws
// CaddyfileUnexamined.
CaddyfileLocation detectCaddyfile(const std::string& home);

// The Caddyfile search met a candidate it could not examine: whether `path` exists, and with it
// which Caddyfile is in use, cannot be told (`err`, the errno of its stat). It is no missing file:
// nothing is created, written or restarted for it.
class CaddyfileUnexamined : public Error {
 public:
  CaddyfileUnexamined(std::string path, int err);
  const std::string& path() const { return path_; }
  int err() const { return err_; }
  // Why, for people: the file that could not be examined, the reason and what to change,
  // ending "then run <rerun> again" (unreadableCaddyfile).
  std::string reason(std::string_view rerun) const;

 private:
  std::string path_;
  int err_ = 0;
};

// Why the Caddyfile at `path` could not be read or examined (`err`, an errno value) and, where
// this user lacks the right (EACCES, EPERM), what to change: the first folder on its way that does
// not let this user through, or else the file itself; that remedy ends "then run <rerun> again"
// (the command to run, as "magic-fix").
std::string unreadableCaddyfile(const std::string& path, int err, std::string_view rerun);

// The indentation unit of a Caddyfile: a tab or four blanks, whichever starts a line first; a
// tab when neither does.
std::string caddyIndentUnit(const std::vector<std::string>& lines);

// The line splitting and joining the Caddyfile edits use (base/text).
using base::joinLines;
using base::splitLines;

// The web-chat route as six lines: "handle_path /vanduchat* {", a reverse_proxy to
// 127.0.0.1:<port> that sets "X-Forwarded-Proto https", the closing braces, and an empty line.
// `indent` starts every line, `unit` indents each level inside.
std::vector<std::string> buildVanduchatRouteBlock(const std::string& indent, const std::string& unit, int port);

// Adds the six-line "/vanduchat*" route to 127.0.0.1:<port> at the top level of the front site
// (CaddyfileDoc::frontSite: by Caddy's reading, the site a request for
// http://127.0.0.1:3080/vanduchat/ reaches), before its catch-all handle (frontRoutePlace, step
// "patch_caddyfile"). A missing file is "skip" (first install), a file that already mentions
// "vanduchat" (or in which Caddy already sends that request to the plugin) is "skip", a file
// without such a place is "error" saying why and what to change, with the block to add. The text
// is written through writeCheckedCaddyfile: one Caddy refuses, one in which that request would
// not reach the new route, or a failed write, is "error" and leaves the file as it was.
chatSetupStep patchCaddyfile(const std::string& path, int port);

// The same without taking the file's lock, for callers that hold it already.
chatSetupStep patchCaddyfileLocked(const std::string& path, int port);

// The web-chat route added to a Caddyfile's text as patchCaddyfile adds it, without writing:
// "fixed" with the new text, or "skip"/"error" with the text unchanged.
struct VanduchatPatch {
  chatSetupStep Step;
  std::string Content;
  // "error" for want of a place: why, and what the owner can change (both in Step.Detail too).
  std::string Why;
  std::string Remedy;
};
// With `front` (readCaddyFront of `content`), the route goes into the site Caddy sends
// requests for /vanduchat/ on 127.0.0.1:3080 to, and a route Caddy already answers there from
// the plugin's port is "skip".
VanduchatPatch patchCaddyfileText(const std::string& content, int port, const CaddyFront* front = nullptr);

// The web-chat step's detail for a file without a place for the route: why, what to change, and
// the block to add (in four-space indentation whatever the file uses).
std::string vanduchatNoPlace(const std::string& why, const std::string& remedy, int port);

// The request path the web-chat route is checked with.
inline constexpr std::string_view kVanduchatPath = "/vanduchat/";

// The path the Caddyfile at `path` really is: links followed; for a missing file, its folder's
// real path and its name.
std::string caddyfileRealPath(const std::string& path);

// The lock that every writer of the Caddyfile at `path` holds for its whole read-change-write
// cycle: the flock of the folder that holds the real file (links followed), opened read-only
// (base::FileLock::onFolder). Every account takes the same lock, through any path to it (a link, a
// second home, a bind mount of the folder): root and a user writing through sudo, two homes, or a
// link to the file never edit it at once. An account that may pass through the folder but not
// open it (a folder of mode 0711, EACCES) has the same flock taken for it through sudo, by a
// helper that holds it until the lock goes (or this process ends). A folder replaced while the
// lock was awaited is not the file's any more: once taken, the lock counts only when the locked
// folder is still the one at the path, else the lock of the folder there now is taken. Nothing is
// created for it (no file in /etc/caddy). Once held, the Caddyfile's temporary files that writers
// killed part-way left beside it are removed (where this account may remove them). Not reentrant: a holder takes no other
// Caddyfile's lock meanwhile, as a file in the same folder has the same lock. Throws vandu::Error
// "lock Caddyfile <path>: …" when it cannot be taken (a folder missing, or one this user may not
// open and sudo does not lock either); no writer then changes the file. A lock held through sudo
// can go while its holder works (its helper killed): every replacement of the file (the checked
// writes, commitAcceptedCaddyfile) asks the helper right before it and, where the helper no longer
// holds the lock, throws vandu::Error "write Caddyfile: lost the Caddyfile lock (…)" instead, the
// file left as it was.
base::FileLock lockCaddyfile(const std::string& path);

// A private folder "$TMPDIR/vandu-caddyfile-XXXXXX" (mode 0700) in which a copy of a Caddyfile
// text is read by Caddy where the file's own folder may not be written (the checked write's copy,
// the front's reading). The folder's own flock is held from just after its making until it is
// removed, with what it holds, when the object goes; so one whose flock is free was left by a
// process killed part-way (the lock goes with the process), and the next one made removes it
// first: its copy "Caddyfile" and that copy's temporary files, never another file put there (the
// folder then stays). Only this user's folders are looked at. Throws vandu::Error when no folder
// can be made.
class CheckFolder {
 public:
  CheckFolder();
  ~CheckFolder();
  CheckFolder(const CheckFolder&) = delete;
  CheckFolder& operator=(const CheckFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  // Whether the locked folder is still the one at its name.
  bool stillThere() const;
  base::UniqueFd parentFd_;
  base::UniqueFd fd_;
  std::string name_;
  std::string path_;
};

// Caddy's verdict on the Caddyfile at `path` (`caddy validate --config <path> --adapter
// caddyfile`): accepted, or refused with Caddy's trimmed output (or why it could not run).
struct CaddyfileCheck {
  bool Accepted = false;
  std::string Output;
  std::string Adapted;  // checkCaddyfile: the configuration Caddy made of an accepted file (JSON)
};
// `livePath` is the Caddyfile that `path` is a copy of (empty: `path` itself); Caddy reads the copy
// with the environment that the service serving the live file has (readWithServiceEnvironment).
CaddyfileCheck validateCaddyfile(const std::string& path, const std::string& livePath = "");

// The check the checked writes make: one `caddy adapt --validate --adapter caddyfile --config
// <path>`, which gives Caddy's verdict (as validateCaddyfile) and, when it accepts the file, the
// configuration it made of it, for the writer to see where its routes are reached.
CaddyfileCheck checkCaddyfile(const std::string& path, const std::string& livePath = "");

// Sets the options of a Caddy child that reads the Caddyfile at `livePath` (adapt, validate,
// reload; `text` is what it reads) so that Caddy reads it here as the service serving that file
// does: each variable that a "{$NAME}" placeholder of the text names gets the value the service
// has (unset where the service has none). A placeholder Caddy's service alone sets (an e-mail
// option, a storage path) then reads as it does for the service, also in vandu's own `caddy
// reload`. Nothing changes without placeholders, without a service whose command line names the
// file, or for a name whose value cannot be read (the service's environment read in part).
void readWithServiceEnvironment(base::RunOptions& options, const std::string& livePath, std::string_view text);

// The same with the service's environment already read (host::environmentOfServiceFor), for a
// caller that reads it once for several Caddy runs.
void readWithServiceEnvironment(base::RunOptions& options, const host::ServiceEnvironment& service,
                                std::string_view text);

// One `caddy reload --config <path> --force` through Caddy's admin API, both output streams
// together, with the placeholders of `text` (the file's content) read as Caddy's service reads them.
base::RunOutcome reloadThroughAdmin(const std::string& path, std::string_view text);

// Whether an answer that came through the local Caddy is Caddy's own, which it gives a request that
// no site or route of its configuration takes: HTTP 200 with no body at all. What an upstream gives
// passes through with the upstream's body (or its own status): a check that a route reaches its
// upstream never counts this one.
bool caddysOwnAnswer(long status, std::size_t bodyBytes);

// Caddy's first error line in its output ("Error: adapting config using caddyfile: …"), else its
// last line: what a refusal is told by, without the configuration or the log lines around it.
std::string caddyErrorLine(std::string_view output);

// A text that Caddy refused; what() is Caddy's first error line (caddyErrorLine). asItStands():
// Caddy refuses the owner's file as it stands too (the writer's change is not the cause), and
// what() says so, naming the file.
class CaddyfileRefused : public Error {
 public:
  using Error::Error;
  CaddyfileRefused(const std::string& what, bool asItStands) : Error(what), asItStands_(asItStands) {}
  bool asItStands() const { return asItStands_; }

 private:
  bool asItStands_ = false;
};

// What a writer says of a refused text: "Caddy refused the Caddyfile <withWhat>, left it as it was:
// <Caddy's line>" where its change made Caddy refuse it; the owner's file's own refusal as it is.
std::string refusalText(const CaddyfileRefused& e, std::string_view withWhat);

// What a write must make true in Caddy's reading of the new text (the adapted JSON): empty when
// it holds, else why not (caddy_reach's frontRouteUnreached, for instance).
using CaddyfileReachCheck = std::function<std::string(const std::string& adaptedJson)>;

// A text Caddy accepts but in which a route the writer put in is not reached by the requests
// meant for it; what() says why. The live file was not changed.
class CaddyfileUnreached : public Error {
 public:
  using Error::Error;
};

// Renames the staged Caddyfile text over its live file only when Caddy accepts it where it waits
// (validateCaddyfile on its temporary file); otherwise CaddyfileRefused is thrown and the live
// file stays untouched (the temporary file goes when `staged` does). A failed rename throws vandu::Error "write Caddyfile: …".
void commitAcceptedCaddyfile(base::StagedFile& staged);

// commitAcceptedCaddyfile for a writer that holds lockCaddyfile and made the staged text from
// `expected` (the text of the live Caddyfile at `path` as it read it): right before the rename the
// live file is read again, and when it no longer holds `expected` (a writer that takes no lock
// changed it meanwhile) nothing is renamed and the result is false, for the writer to make its
// change again on the text there now. True when the staged text went live.
bool commitAcceptedCaddyfile(base::StagedFile& staged, const std::string& path, const std::string& expected);

// Replaces the Caddyfile at `path` with `text` only when Caddy accepts the text: it waits in a
// temporary file beside the live one (so relative imports mean the same), validateCaddyfile
// checks it there, and only then is it renamed over the live file (its mode kept). Only where the
// folder may not be written (EACCES, EPERM, EROFS: the system Caddyfile) is the text checked as a
// copy in a private temporary folder and put in place through sudo, as a temporary file beside
// the live one renamed over it. Any other failure (a full disk) leaves the live file as it is.
// The temporary files that killed writers left beside the live file (".<name>.tmp-XXXXXX", only
// the Caddyfile's own) went when the caller took lockCaddyfile; where the folder is not writable
// they are removed here, through sudo: under the lock no writer is between making one and
// renaming it. On the sudo path the
// private folders of killed writers ("$TMPDIR/vandu-caddyfile-XXXXXX", this user's) go too: each
// writer holds its folder's flock while it uses it, so one whose flock is free is a leftover.
// Throws CaddyfileRefused when Caddy refuses the text (the live file untouched): where Caddy
// refuses the live file's own text as it stands as well (one more check, made only then), it says
// so ("Caddy refuses the Caddyfile <path> as it stands: <Caddy's line>"), since the writer's change
// is not the cause; vandu::Error "write Caddyfile: …" when it cannot be written.
// With `reach`, the text is written only when it also holds in Caddy's reading of it; otherwise
// CaddyfileUnreached is thrown and the live file stays untouched.
void writeCheckedCaddyfile(const std::string& path, const std::string& text, const CaddyfileReachCheck& reach = nullptr);

// What an edit makes of a Caddyfile's text: the new text, or nothing when that text needs no
// change. It may throw, as the writer that made it does.
using CaddyfileEdit = std::function<std::optional<std::string>(const std::string& current)>;

// writeCheckedCaddyfile for a writer that holds lockCaddyfile and made `text` from `current`
// (the file's text as it read it; empty for a missing file): right before the new text replaces
// the live file, the live file is read again. When it no longer holds `current` (a writer that
// does not take this lock changed it meanwhile), the new text is dropped, `redo` makes the edit
// again on the live text, and that text is checked and written the same way (a few rounds, then
// vandu::Error "write Caddyfile: … kept changing"). Returns false when `redo` found nothing left
// to change (nothing written); throws as writeCheckedCaddyfile does.
bool writeCheckedCaddyfile(const std::string& path, const std::string& current, const std::string& text,
                           const CaddyfileEdit& redo, const CaddyfileReachCheck& reach = nullptr);

// Step "system_caddy_check": with a user Caddy unit installed, a running system caddy.service
// holds the admin port 2019 the user Caddy needs, so it is stopped and disabled.
chatSetupStep resolveSystemCaddyConflict(const std::string& home);

// Whether the Caddyfile's global options block (the block that opens the file, before any site)
// switches the admin endpoint off with `admin off`. Such a Caddy cannot be reloaded through its
// admin API; only a restart makes it read the file again.
bool adminEndpointOff(std::string_view caddyfile);

// Whether Caddy accepts the Caddyfile at `path` as it stands (validateCaddyfile), with Caddy's
// complaint in `why` when it does not: a restart onto a file Caddy refuses would take every site
// of the front down.
bool caddyfileRestartable(const std::string& path, std::string* why = nullptr);

// Reloads Caddy with the given Caddyfile through its admin API (`caddy reload --config P
// --force`); when that fails, restarts the user unit caddy.service, but only when Caddy accepts
// the file (a warning says why not). Each failure is one warning. When the file has `admin off`
// the reload cannot work, so the restart comes at once, with no warning about the reload.
// Whether Caddy took the file: true when the reload or the restart succeeded.
bool reloadCaddy(const std::string& caddyfilePath, const WarnFunc& warn);

}  // namespace vandu::caddy
