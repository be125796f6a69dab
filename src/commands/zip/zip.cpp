// `vandu zip`: packs files and folders into one Deflate zip archive so the agent can hand the user a
// single file (usually written to /tmp and delivered with `vandu send-file`).
#include <memory>

#include <fmt/format.h>

#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "docs/zip_writer.hpp"
#include "output/json.hpp"
#include "output/print.hpp"

namespace vandu::commands {

namespace {

// Filled by the flag parser and read by runZip; one instance is shared between the flags and the
// run callback.
struct zipOptions {
  std::string dest;
  std::vector<std::string> excludes;
  bool quiet = false;
};

// runZip initialises this by position, so the order of the members must stay path, files, bytes.
struct zipResultJSON {
  std::string path;
  int files = 0;
  std::int64_t bytes = 0;
};
VANDU_JSON_RECORD(zipResultJSON, field(&zipResultJSON::path, "path"), field(&zipResultJSON::files, "files"),
                  field(&zipResultJSON::bytes, "bytes"))
VANDU_JSON_CODEC(zipResultJSON)

void runZip(RunContext& ctx, const cli::Args& sources, const zipOptions& o);

}  // namespace

// Only registers the command. The work happens in runZip, which is declared above and defined
// below so that the callback can name it.
cli::CommandPtr newZipCmd() {
  // The flags below store raw pointers into this object. The copy captured by the run callback
  // keeps it alive after this function returns, until parsing and running are done.
  auto o = std::make_shared<zipOptions>();
  auto cmd = cli::Command::make({
      .use = "zip [sources...]",
      .short_ = "Create a .zip archive from files and/or directories",
      .long_ = "Create a .zip archive (Deflate) from files and directories. Directories are walked\n"
               "recursively and keep their structure under their own name; symbolic links are left out.\n\n"
               "--exclude skips entries whose relative path or base name matches a glob (\"*\" never crosses\n"
               "a \"/\"); give it once per pattern. An excluded directory is skipped with everything in it.\n\n"
               "The destination is --dest (\".zip\" appended when missing); without it a single source gives\n"
               "<name>.zip in the current directory, several sources give archive.zip. The archive is\n"
               "written completely before it appears at the destination.\n\n"
               "-o json prints {path, files, bytes}.",
      .example = "  vandu zip ./site -d /tmp/site.zip\n"
                 "  vandu zip report.pdf data.csv charts/ -d /tmp/bundle.zip\n"
                 "  vandu zip ./site --exclude '*.log' --exclude node_modules -d /tmp/site.zip\n"
                 "  vandu zip ./site -d /tmp/site.zip -o json",
      .args = cli::MinimumNArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runZip(ctx, args, *o);
      },
  });
  auto& f = cmd->flags();
  // The empty default means "not given" and leaves the choice of name to deriveDest.
  f.stringVar(&o->dest, "dest", "d", "", "Destination .zip path (default: derived from a single source, else archive.zip)");
  f.stringArrayVar(&o->excludes, "exclude", "", {},
                   "Glob to exclude (matched against relative path and basename; repeatable)");
  f.boolVar(&o->quiet, "quiet", "q", false, "Suppress the human-readable summary line");
  return cmd;
}

namespace {

// Errors from building the archive pass straight through to the caller, so neither form of the
// result is printed after a failure.
void runZip(RunContext& ctx, const cli::Args& sources, const zipOptions& o) {
  // The final name is settled before packing starts: by the help text, `-d /tmp/site` becomes
  // /tmp/site.zip, and `./site` without --dest becomes site.zip in the current directory.
  const std::string dest = docs::deriveDest(o.dest, sources);
  docs::ZipResult r = docs::buildZip(dest, sources, o.excludes);
  // Tested before `quiet`, so `-q -o json` still prints the JSON; --quiet silences the summary
  // line alone.
  if (ctx.json) {
    output::PrintJSON(ctx.io, zipResultJSON{r.path, r.files, r.bytes});
    return;
  }
  if (!o.quiet) output::Success(ctx.io, fmt::format("Created {} ({} file(s), {} bytes)", r.path, r.files, r.bytes));
}

}  // namespace

}  // namespace vandu::commands
