// `vandu lighthouse <url>`: a short form of the vandu-lighthouse skill's audit script. It checks
// that the script and Node.js are there and runs `node audit.js`, whose output passes straight
// through; the script writes the JSON, HTML and PDF reports and prints a one-line summary.
//
// A page of this instance's own front (https://<~/.vandu/domain>/...) may be private: the front
// sends a visitor who is not signed in to its sign-in page. The audit is then signed in as the app
// probes are: a single-sign-on ticket from the tool's own `sso mint` for the page's path, whose
// sign-in URL reaches the script in its environment (never on a command line, never printed) and
// is opened in the audit's browser first. The script fails, naming the sign-in page, when the
// audit ends there anyway.
//
// The reports go into a folder of this user only: without --out a new private folder
// ($TMPDIR, default /tmp, "vandu-lighthouse-XXXXXX", mode 0700) per run, so no other local user
// can have made it first or read what it holds; a folder given with --out (or the link naming it)
// that belongs to another user is refused before the audit starts. The script writes each report
// as a new file, never through a link and never over a file that is there.
//
// The audit is silent for a minute or more (the browser's start, the page's loads). When standard
// error is a terminal, a progress line stands there meanwhile, and the script's lines are relayed
// above it as they arrive, each to the stream it was written to.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"
#include "commands/app/app_probe_signin.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "identity/files.hpp"
#include "output/output.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

namespace {

struct lighthouseOptions {
  std::string out;  // empty: a new private folder per run
  std::string preset = "mobile";
  bool json = false;
};

// The environment variable that hands the audit script its sign-in URL.
constexpr const char* kLighthouseSignInVar = "VANDU_LIGHTHOUSE_SIGNIN_URL";

// The sign-in URL that opens `url` (as the script reads it: without a scheme it is HTTPS) signed in,
// when it is an HTTPS page of this instance's own domain; "" for any other page, and, with a
// warning, when no ticket could be minted.
std::string lighthouseSignInURL(const RunContext& ctx, const std::string& url) {
  const std::string lower = base::toLower(url);
  const bool hasScheme = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  const auto page = base::parseWebURL(hasScheme ? url : "https://" + url);
  if (!page || page->scheme != "https" || page->hasUserinfo) return "";
  std::string domain;
  try {
    domain = identity::ReadInstanceDomain();
  } catch (const std::exception&) {
    return "";
  }
  if (domain.empty() || base::toLower(page->host) != base::toLower(domain)) return "";
  std::string returnPath = page->path.empty() ? "/" : page->path;
  if (!page->rawQuery.empty()) returnPath += "?" + page->rawQuery;
  try {
    return mintSsoConsumeURL(domain, returnPath);
  } catch (const std::exception& e) {
    ctx.io.err() << output::OutsideTextErr(ctx.io, fmt::format("! sso mint failed: {} — auditing without signing in",
                                                               e.what()))
                 << "\n";
    ctx.io.err().flush();
    return "";
  }
}

// A new folder of this user only, "<$TMPDIR or /tmp>/vandu-lighthouse-XXXXXX" (mode 0700), for one
// run's reports.
std::string newLighthouseOutDir() {
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/vandu-lighthouse-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw Error(fmt::format("create report folder {}: {}", tmpl, base::errnoText(errno)));
  }
  return tmpl;
}

// Refuses an output folder that another user could have planted: the path itself (a link
// included) and the folder it leads to must belong to this user. A path that does not exist yet is
// left to the script, which makes it (0700) and checks it the same way.
void checkLighthouseOutDir(const std::string& dir) {
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) {
    if (errno == ENOENT) return;
    throw Error(fmt::format("output folder {}: {}", dir, base::errnoText(errno)));
  }
  struct stat target {};
  if (::stat(dir.c_str(), &target) != 0) throw Error(fmt::format("output folder {}: {}", dir, base::errnoText(errno)));
  const uid_t me = ::geteuid();
  const uid_t owner = link.st_uid != me ? link.st_uid : target.st_uid;
  if (owner != me) {
    throw Error(fmt::format("output folder {} belongs to another user (uid {}): choose a folder of your own with --out",
                            dir, owner));
  }
  if (!S_ISDIR(target.st_mode)) throw Error(fmt::format("output folder {} is not a folder", dir));
}

// Hands the audit script its sign-in URL, or, without one, makes sure it inherits none.
void passSignInURL(base::RunOptions& opts, const std::string& signInURL) {
  if (signInURL.empty()) opts.unsetEnv.push_back(kLighthouseSignInVar);
  else opts.env.emplace_back(kLighthouseSignInVar, signInURL);
}

// Runs the audit with its output captured and written, whole lines at a time, to the run's
// streams above the progress line as it arrives (a last line without its line break at the end).
base::RunResult runWithProgressLine(const base::IO& io, const std::vector<std::string>& argv, const std::string& url,
                                   const std::string& signInURL) {
  output::Spinner progress(io, "Auditing " + url, output::kProgressLine);
  std::string pending[2];
  auto emit = [&](bool fromErr, std::size_t length) {
    std::string& text = pending[fromErr ? 1 : 0];
    if (length == 0) return;
    std::ostream& to = fromErr ? io.err() : io.out();
    progress.printAbove([&] { to << std::string_view(text).substr(0, length) << std::flush; });
    text.erase(0, length);
  };
  base::RunOptions opts;  // no input: standard input is /dev/null
  passSignInURL(opts, signInURL);
  opts.onOutput = [&](bool fromErr, std::string_view piece) {
    std::string& text = pending[fromErr ? 1 : 0];
    text.append(piece);
    const std::size_t lastBreak = text.rfind('\n');
    if (lastBreak != std::string::npos) emit(fromErr, lastBreak + 1);
  };
  base::RunResult r = base::run(argv, opts);
  emit(false, pending[0].size());
  emit(true, pending[1].size());
  progress.stop();
  return r;
}

void runLighthouse(RunContext& ctx, const std::string& url, const std::string& outDir, const std::string& preset,
                   bool jsonF) {
  std::string home;
  try {
    home = ctx.requireHome();
  } catch (...) {
    wrapError("resolve home dir", std::current_exception());
  }
  const std::string skillDir = home + "/.openclaw/skills/vandu-lighthouse";
  const std::string script = skillDir + "/scripts/audit.js";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) {
    throw Error(fmt::format(
        "lighthouse skill not installed: {} not found.\nRun `vandu update` to install bundled skills, then `cd {} && npm install`",
        script, skillDir));
  }
  std::string node;
  try {
    node = base::lookPath("node");
  } catch (...) {
    wrapError("node not found on PATH — the lighthouse audit needs Node.js", std::current_exception());
  }

  std::string out = outDir;
  if (out.empty()) out = newLighthouseOutDir();
  else checkLighthouseOutDir(out);

  const std::string signInURL = lighthouseSignInURL(ctx, url);
  std::vector<std::string> argv = {node, script, url, "--out", out, "--preset", preset};
  if (jsonF) argv.push_back("--json");
  // The child writes to the same streams: anything printed before goes out first.
  ctx.io.out().flush();
  ctx.io.err().flush();
  std::cout.flush();
  std::cerr.flush();
  base::RunResult r;
  if (ctx.io.errIsTerminal()) {
    r = runWithProgressLine(ctx.io, argv, url, signInURL);
  } else {
    base::RunOptions opts;  // no input: standard input is /dev/null
    passSignInURL(opts, signInURL);
    opts.out = base::Stdio::Inherit;
    opts.err = base::Stdio::Inherit;
    r = base::run(argv, opts);
  }
  if (!r.ok()) throw Error(r.statusText());
}

}  // namespace

cli::CommandPtr newLighthouseCmd() {
  auto o = std::make_shared<lighthouseOptions>();
  auto cmd = cli::Command::make({
      .use = "lighthouse <url>",
      .short_ = "Run a Lighthouse audit on a URL and write a JSON + HTML + PDF report",
      .long_ = "Audit a public URL with Lighthouse (performance, accessibility, best practices, SEO).\n\n"
               "Three report files are written into the output folder: Lighthouse's JSON result, its HTML\n"
               "report and a PDF of that report to share with the user. A compact JSON summary (the\n"
               "scores from 0 to 100 and the file paths) is printed on standard output.\n\n"
               "This wraps the audit script of the vandu-lighthouse skill, which launches its own headless\n"
               "Chromium. The first run needs the skill's dependencies installed:\n"
               "  cd ~/.openclaw/skills/vandu-lighthouse && npm install",
      .example = "  vandu lighthouse example.com\n"
                 "  vandu lighthouse https://example.com/pricing --preset desktop --out /tmp/audits\n"
                 "  vandu lighthouse example.com --json",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runLighthouse(ctx, args[0], o->out, o->preset, o->json);
      },
  });
  cmd->flags().stringVar(&o->out, "out", "", "",
                         "Directory to write report files into (default: a new private /tmp/vandu-lighthouse-XXXXXX)");
  cmd->flags().stringVar(&o->preset, "preset", "", "mobile", "Form factor: mobile or desktop");
  cmd->flags().boolVar(&o->json, "json", "", false, "Pass --json through to the audit script");
  return cmd;
}

}  // namespace vandu::commands
