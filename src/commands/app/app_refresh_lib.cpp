// `vandu app refresh-lib [<name>]`: points existing apps at the centrally served vandu-ai.js and
// deletes their frozen local copies, one app or every app under ~/apps.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "apps/app_name.hpp"
#include "apps/lib_refresh.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "commands/exit_status.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// The folders directly under `dir` in name order; symbolic links are not followed.
std::vector<std::string> appFolders(const std::string& dir) {
  // The handle closes itself on every way out, including the exceptions below; a null handle from
  // a failed open is not passed to closedir.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) base::throwSystemError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end of the folder and on an error, and only errno tells
    // them apart. It is cleared before each call because an older value would make a normal end
    // look like a failure.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) base::throwSystemError("readdirent", dir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, such as one removed since it was read, is skipped without
    // an error.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  // readdir promises no order, so sorting is what makes the report come out the same from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

// Works on one named app or on every folder found, counts the outcomes and prints a line for each
// app before the totals.
void runAppRefreshLib(RunContext& ctx, const std::optional<std::string>& name, bool keepLocal) {
  std::string home;
  try {
    home = ctx.requireHome();
  } catch (...) {
    wrapError("get home dir", std::current_exception());
  }
  std::vector<std::string> names;
  if (name) {
    std::string trimmed(base::trimSpace(*name));
    apps::validateAppName(trimmed);
    names.push_back(trimmed);
  } else {
    try {
      names = appFolders(home + "/apps");
    } catch (...) {
      wrapError("read ~/apps", std::current_exception());
    }
    // Having no apps is a normal end with a message, not a failure.
    if (names.empty()) {
      ctx.io.out() << "No apps found under ~/apps/. Nothing to migrate.\n";
      return;
    }
  }
  int migrated = 0, upToDate = 0, failed = 0;
  for (const auto& app : names) {
    // The try block sits inside the loop so that one app's failure is reported and counted while
    // the rest are still handled.
    try {
      auto result = apps::refreshAppLib(home + "/apps/" + app, keepLocal);
      ctx.io.out() << fmt::format("  {}: {}\n", output::OutsideText(ctx.io, app), result.summary());
      // The conditional picks the counter itself and not its value, so the increment lands on one
      // of the two variables.
      ++(result.changed ? migrated : upToDate);
    } catch (const std::exception& e) {
      ctx.io.err() << fmt::format("  {}: ERROR {}\n", output::OutsideTextErr(ctx.io, app), output::OutsideTextErr(ctx.io, e.what()));
      ++failed;
    }
  }
  ctx.io.out() << fmt::format("\nDone. {} migrated, {} already up to date.\n", migrated, upToDate);
  // The report is whole; a failed app still makes the run fail for scripts and timers.
  if (failed > 0) throw ExitStatus(1);
}

}  // namespace

cli::CommandPtr newAppRefreshLibCmd() {
  // Holds the flag's value for the run callback, which shares ownership; the flag set gets only
  // the raw pointer.
  auto keepLocal = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "refresh-lib [<name>]",
      .short_ = "Migrate existing apps to use the centrally-served vandu-ai.js",
      .long_ = "Migrate existing apps to use the centrally-served vandu-ai.js.\n\n"
               "Apps froze their own copy of the browser AI library when they were created, so fixes to the\n"
               "library never reached them. This command points each app's index.html (and public/index.html)\n"
               "at the copy the dashboard serves at /_/lib/vandu-ai.js and deletes the app's local copy\n"
               "(keep it with --keep-local). It runs on one app, or on every app under ~/apps when no name is\n"
               "given. It is idempotent: a second run reports every app as already migrated.",
      .example = "  vandu app refresh-lib notes\n"
                 "  vandu app refresh-lib",
      .args = cli::MaximumNArgs(1),
      .run =
          [keepLocal](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            // No argument becomes an empty optional, which means every app. An argument that is an
            // empty string is still a name and goes through the name check.
            runAppRefreshLib(ctx, args.empty() ? std::nullopt : std::optional<std::string>(args[0]), *keepLocal);
          },
  });
  cmd->flags().boolVar(keepLocal.get(), "keep-local", "", false,
                       "Keep the local vandu-ai.js file after rewriting index.html (default: delete it)");
  return cmd;
}

}  // namespace vandu::commands
