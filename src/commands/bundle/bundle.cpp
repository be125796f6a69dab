// `vandu bundle`: lists the starter kits the service offers and installs, checks, updates,
// shows, removes and uninstalls kits on the instance the API key belongs to. The service does
// the work on the instance; these commands send the requests and print the answers.
#include "commands/bundle/bundle.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "api/bundles.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "chat/chat_relay.hpp"
#include "commands/commands.hpp"
#include "output/json.hpp"
#include "output/output.hpp"
#include "output/prompt.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

using cli::ArbitraryArgs;
using cli::ExactArgs;
using cli::MaximumNArgs;

namespace {

// These builders are local to the file but are called by newBundleCmd before their definitions, so
// they are declared here. The others it calls have external linkage.
cli::CommandPtr newBundleListCmd();
cli::CommandPtr newBundleDoctorCmd();
cli::CommandPtr newBundleUpdateCmd();
cli::CommandPtr newBundleStatusCmd();
cli::CommandPtr newBundleUninstallCmd();

}  // namespace

// Builds the group; it has no run function, so the work is all in the subcommands.
cli::CommandPtr newBundleCmd() {
  auto cmd = cli::Command::make({
      .use = "bundle",
      .short_ = "List and manage vandu starter kits",
      .long_ = "List and manage vandu starter kits (bundles).\n\n"
               "A bundle attached to a sign-up link pre-installs a curated set of apps and AI skills on a\n"
               "new instance. `vandu bundle list` shows the bundles the service can ship to a new machine.\n"
               "The author tooling (export, install from a sandbox) lives in the service backend's tasks for now.",
  });
  cmd->addCommand(newBundleListCmd());
  cmd->addCommand(newBundleExportCmd());
  cmd->addCommand(newBundleInstallCmd());
  cmd->addCommand(newBundleDoctorCmd());
  cmd->addCommand(newBundleUpdateCmd());
  cmd->addCommand(newBundleStatusCmd());
  cmd->addCommand(newBundleRemoveCmd());
  cmd->addCommand(newBundleUninstallCmd());
  cmd->addCommand(newBundleTestCmd());
  return cmd;
}

namespace {

// ---- Reading the answers ----------------------------------------------------------------------
// A key that is missing or of another JSON type reads as empty text, false or an empty list.

std::string textOf(const nlohmann::json& obj, std::string_view key) {
  // The pointer is null for a missing key and is tested before the type. Numbers are not turned
  // into text: `{"version": 3}` reads as "" here, while valueOf shows the value.
  const nlohmann::json* v = base::jsonMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool boolOf(const nlohmann::json& obj, std::string_view key) {
  // Only a JSON true counts. `"true"` and `1` both read as false, so a doctor check with such an
  // `ok` is shown as failed.
  const nlohmann::json* v = base::jsonMember(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

const nlohmann::json& listOf(const nlohmann::json& obj, std::string_view key) {
  // The function returns a reference, so the fallback list must outlive the call, hence static.
  // Otherwise the result points into `obj`, which the caller has to keep alive while using it.
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* v = base::jsonMember(obj, key);
  return v && v->is_array() ? *v : empty;
}

// Go's %v of a member: "<nil>" when it is missing.
std::string valueOf(const nlohmann::json& obj, std::string_view key) {
  // Unlike textOf this keeps values of other types, so a version sent as a number is still shown,
  // and a missing one is visible as the nil text instead of a gap in the sentence.
  const nlohmann::json* v = base::jsonMember(obj, key);
  return v ? chat::goValueText(*v) : std::string(base::kNilText);
}

// The commands that send a request call this first, before a prompt or any other step. Someone
// without a key is thus told to log in before being asked for a confirmation or a password. The
// client still belongs to the context.
api::Client& bundleClient(RunContext& ctx) {
  if (ctx.client == nullptr) throw Error("not authenticated — run `vandu login` first");
  return *ctx.client;
}

// Sends one request; a failure comes back as "<what> request failed: <error>", the API error
// inside still deciding the exit code.
template <class F>
std::string sendRequest(std::string_view what, F&& send) {
  try {
    return send();
  } catch (...) {
    // The handler has no return value of its own and relies on wrapError throwing. Passing the
    // current exception along keeps the original error inside the new one.
    wrapError(fmt::format("{} request failed", what), std::current_exception());
  }
}

// The answer handling shared by install, doctor, update, remove and uninstall: an answer that is
// not an object is printed raw (nothing more to do: none); a non-empty `error` is warned (with
// `warnPrefix` first) and becomes the command's error; otherwise the object.
std::optional<nlohmann::json> answerObject(const base::IO& io, const std::string& bytes, std::string_view warnPrefix = "") {
  // Three outcomes: no value when the raw answer was printed and the caller should just return, a
  // thrown Error when the service reported one, or the parsed object. An `error` that is null or
  // not a text reads as empty and so counts as none.
  auto doc = base::tryParseJSON(bytes);
  if (!doc || !doc->is_object()) {
    output::PrintRawJSON(io, bytes);
    return std::nullopt;
  }
  std::string error = textOf(*doc, "error");
  if (!error.empty()) {
    // The prefix goes into the warning only. With "install failed: " and the error "disk full",
    // the warning reads "install failed: disk full" and the thrown error "disk full".
    output::Warn(io, std::string(warnPrefix) + error);
    throw Error(error);
  }
  return doc;
}

// The texts of a list, in order; other entries are left out.
std::vector<std::string> textsOf(const nlohmann::json& list) {
  // `["crm", 7, "notes"]` gives "crm" and "notes"; the result can be shorter than the list.
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// ---- list -------------------------------------------------------------------------------------

void runBundleList(RunContext& ctx) {
  // Fetches the catalogue and shows it as a table. It does not use sendRequest, because a 404
  // needs its own treatment before other failures are wrapped.
  api::Client& client = bundleClient(ctx);
  std::string bytes;
  try {
    bytes = api::ListBundles(client);
  } catch (const api::APIError& e) {
    // Only a service without the catalogue endpoint gets the hint; a refused key or a broken
    // service keeps its error and exit code.
    if (e.StatusCode != 404) wrapError("list request failed", std::current_exception());
    // This path returns normally, so a service without the endpoint does not make the command
    // fail. The `<slug>` in the printed line is for the user to fill in.
    output::Warn(ctx.io, "Bundle catalog endpoint not yet available. Try the per-bundle manifest:");
    ctx.io.out() << "\n    curl " << buildinfo::ServiceOrigin << "/bundles/<slug>/manifest.json\n\n";
    return;
  } catch (...) {
    wrapError("list request failed", std::current_exception());
  }
  // JSON mode hands over the answer before it is parsed, so fields that this code does not know
  // are not lost.
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, bytes);
    return;
  }
  auto doc = base::tryParseJSON(bytes);
  // One entry that is not an object is enough to send the whole answer to the raw output, so the
  // loop below can treat each entry as a kit. An empty array passes the check and gets the message
  // for no bundles.
  bool listOfObjects = doc && doc->is_array();
  if (listOfObjects) {
    for (const auto& e : *doc) listOfObjects = listOfObjects && e.is_object();
  }
  if (!listOfObjects) {
    output::PrintRawJSON(ctx.io, bytes);
    return;
  }
  if (doc->empty()) {
    output::Warn(ctx.io, "No bundles found on the backend.");
    return;
  }
  output::Table t(ctx.io, {"Slug", "Name", "Version", "Apps"});
  for (const auto& kit : *doc) {
    // Missing fields leave blank cells, and a kit without an `apps` list shows 0.
    t.append({textOf(kit, "slug"), textOf(kit, "name"), textOf(kit, "version"),
              std::to_string(listOf(kit, "apps").size())});
  }
  t.render();
}

cli::CommandPtr newBundleListCmd() {
  // ArbitraryArgs accepts extra words on the command line, and the run function ignores them.
  return cli::Command::make({
      .use = "list",
      .short_ = "List bundles available on the backend",
      .args = ArbitraryArgs(),
      .run = [](cli::Command&, const cli::Args&) {
        auto ctx = runContext();
        runBundleList(ctx);
      },
  });
}

// ---- status -----------------------------------------------------------------------------------

void runBundleStatus(RunContext& ctx) {
  // Shows the installed kits with their versions. The answer is an object with the rows under
  // `bundles`; anything else is printed raw.
  api::Client& client = bundleClient(ctx);
  std::string bytes = sendRequest("status", [&] { return api::GetBundlesStatus(client); });
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, bytes);
    return;
  }
  auto doc = base::tryParseJSON(bytes);
  if (!doc || !doc->is_object()) {
    output::PrintRawJSON(ctx.io, bytes);
    return;
  }
  // Refers into `*doc` or to the shared empty list, so `doc` must stay alive until the table is
  // built. A missing `bundles` key therefore looks the same as no kits.
  const auto& kits = listOf(*doc, "bundles");
  if (kits.empty()) {
    output::Warn(ctx.io, "No bundles installed on this instance.");
    return;
  }
  // Mode and installed version show a dash when they are empty; the slug and the latest version
  // are left blank.
  auto orDash = [](std::string s) { return s.empty() ? std::string("—") : s; };
  output::Table t(ctx.io, {"Slug", "Mode", "Installed", "Latest", "Update?"});
  for (const auto& kit : kits) {
    // An entry that is not an object is read as an empty one, giving a row of dashes, blanks and
    // "no". `none` is static so that both sides of the choice are lasting objects and `k` can
    // refer to either without a copy.
    static const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& k = kit.is_object() ? kit : none;
    t.append({textOf(k, "slug"), orDash(textOf(k, "mode")), orDash(textOf(k, "installed_version")),
              textOf(k, "latest_version"), boolOf(k, "update_available") ? "YES" : "no"});
  }
  t.render();
}

cli::CommandPtr newBundleStatusCmd() {
  return cli::Command::make({
      .use = "status",
      .short_ = "Show each installed bundle's mode (fork/clone) + version + update-available",
      .args = ArbitraryArgs(),
      .run = [](cli::Command&, const cli::Args&) {
        auto ctx = runContext();
        runBundleStatus(ctx);
      },
  });
}

// ---- doctor -----------------------------------------------------------------------------------

void runBundleDoctor(RunContext& ctx, const std::string& slug) {
  // Asks the service to check a bundle, prints one line per check and then turns the overall
  // result into success or an error. An empty slug stands for the current bundle.
  api::Client& client = bundleClient(ctx);
  std::string bytes = sendRequest("doctor", [&] { return api::DoctorBundle(client, slug); });
  auto doc = answerObject(ctx.io, bytes);
  if (!doc) return;
  auto& out = ctx.io.out();
  // The slug is taken from the answer and not from the argument, since the argument may be empty
  // while the service knows which bundle it checked.
  std::string answerSlug = textOf(*doc, "slug");
  out << output::OutsideText(ctx.io, fmt::format("Bundle doctor — {}\n\n", answerSlug));
  for (const auto& check : listOf(*doc, "checks")) {
    static const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& c = check.is_object() ? check : none;
    // The name is padded to 22 columns so that the details line up: "Caddyfile" has 9 letters and
    // gets 13 spaces.
    out << output::OutsideText(ctx.io, fmt::format("  {}  {} {}\n", boolOf(c, "ok") ? "✓" : "✗",
                                           base::padRight(textOf(c, "name"), 22), textOf(c, "detail")));
  }
  out << "\n";
  // The verdict is the answer's own `ok`, not a count of the lines above, and a missing one counts
  // as failed. It is tested after the list is printed, so the user sees which checks failed before
  // the error ends the command.
  if (!boolOf(*doc, "ok")) throw Error(fmt::format("bundle {} has failing checks", answerSlug));
  out << output::OutsideText(ctx.io, fmt::format("All checks passed for {}.\n", answerSlug));
}

cli::CommandPtr newBundleDoctorCmd() {
  return cli::Command::make({
      .use = "doctor [slug]",
      .short_ = "Diagnose an installed bundle's health on this instance",
      .long_ = "Diagnose an installed bundle's health on this instance.\n\n"
               "The service runs its bundle-doctor checklist against the installed bundle: its files against a\n"
               "pristine snapshot, its extraDirs entry in openclaw.json, the Caddyfile handle_path routes,\n"
               "pinned-apps.json, and the apps reachable through the local Caddy. Without a slug it checks the\n"
               "current bundle. The exit code is 0 when every check passes and 1 otherwise.\n\n"
               "The request is a POST to /api/v1/my/bundles/doctor.",
      .args = MaximumNArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        // No argument becomes an empty slug, the form in which runBundleDoctor asks for the
        // current bundle.
        runBundleDoctor(ctx, args.empty() ? "" : args[0]);
      },
  });
}

// ---- update -----------------------------------------------------------------------------------

void runBundleUpdate(RunContext& ctx, const std::string& slug) {
  // Asks the service to reinstall the bundle and reports the version change. Whether the bundle
  // may be updated is decided by the service; a refusal arrives as an error from the request or in
  // the answer.
  api::Client& client = bundleClient(ctx);
  std::string bytes = sendRequest("update", [&] { return api::UpdateBundle(client, slug); });
  auto doc = answerObject(ctx.io, bytes);
  if (!doc) return;
  // The service sets `no_op` when there was nothing to update. The answer is then read for
  // `installed_version`, not for the from and to versions.
  if (boolOf(*doc, "no_op")) {
    output::Success(ctx.io, fmt::format("Already on latest version ({}).", valueOf(*doc, "installed_version")));
    return;
  }
  output::Success(ctx.io, fmt::format("Updated {}: {} → {}", valueOf(*doc, "slug"), valueOf(*doc, "from_version"),
                              valueOf(*doc, "to_version")));
}

cli::CommandPtr newBundleUpdateCmd() {
  return cli::Command::make({
      .use = "update <slug>",
      .short_ = "Pull the latest version of a clone-tracked bundle (Phase 3.5)",
      .long_ = "Pull the latest version of a clone-tracked bundle.\n\n"
               "The service installs the bundle again, overwriting its canonical files in apps/<slug>/ on this\n"
               "instance while your own copies in apps/_user/<slug>/ stay. Bundles installed in fork mode are\n"
               "refused, since the update would lose their edits: this is only for bundles installed with --track.",
      .args = ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runBundleUpdate(ctx, args[0]);
      },
  });
}

// ---- uninstall --------------------------------------------------------------------------------

// The account password typed on the terminal on standard input, without echo, after `prompt`.
// Anything other than a terminal is refused: the password is never taken from a pipe, a file or
// the command line. The echo goes off before the prompt shows, so nothing typed in answer to it
// is echoed.
std::string readTerminalPassword(RunContext& ctx, const std::string& prompt) {
  // tcgetattr doubles as the test for a terminal: it fails when standard input is a pipe or a
  // file. The settings it fills in are not used.
  termios probe{};
  if (::tcgetattr(STDIN_FILENO, &probe) != 0) {
    // errno is saved at once, because writing the prompt may change it before the error text is
    // made.
    int err = errno;
    ctx.io.out() << prompt << "\n" << std::flush;
    throw Error(fmt::format("could not read password: {}", base::errnoText(err)));
  }
  std::string line;
  bool got = false;
  {
    // The inner block limits how long the echo is off; it covers just the prompt and the reading.
    // The code relies on `ctx.io.in()` reading the same standard input whose echo is switched off
    // here.
    output::EchoOff echoOff(STDIN_FILENO);
    ctx.io.out() << prompt << std::flush;
    got = static_cast<bool>(std::getline(ctx.io.in(), line));
  }
  // The Enter key was not echoed either, so the line break has to be written here or the next
  // output would follow the prompt on the same line.
  ctx.io.out() << "\n" << std::flush;
  // Only an end of input with nothing typed is an error. A bare Enter is a successful read and
  // returns an empty text, which the caller takes as a cancel. Text ended by end of input instead
  // of Enter is still returned.
  if (!got && line.empty()) throw Error("could not read password: EOF");
  return line;
}

// Asks for the password, sends it with the request and wipes its two local buffers as soon as each
// is done with. The client is fetched before the prompt, so nobody types a password for a request
// that cannot be sent.
void runBundleUninstall(RunContext& ctx, const std::string& slug) {
  api::Client& client = bundleClient(ctx);
  std::string prompt = output::OutsideText(ctx.io, fmt::format(
                           "Uninstall bundle {}? This deletes ALL data the kit installed (starter records, journal "
                           "entries, photos).\n",
                           base::quote(slug))) +
                       "Enter your account password to confirm: ";
  std::string typed = readTerminalPassword(ctx, prompt);
  // trimSpace gives a view into `typed`, so the copy must be made before `typed` is wiped on the
  // next line. Spaces around the password are not sent.
  std::string password(base::trimSpace(typed));
  // OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory that is
  // not read again.
  OPENSSL_cleanse(typed.data(), typed.size());
  // Spaces alone also count as no password. The command then ends without an error and before any
  // request.
  if (password.empty()) {
    output::Warn(ctx.io, "No password entered. Cancelled.");
    return;
  }
  std::string bytes;
  // The catch exists only to wipe the password on failure. The bare `throw` passes on the error as
  // sendRequest wrapped it, so the message and the exit code stay the same.
  try {
    bytes = sendRequest("uninstall", [&] { return api::UninstallBundle(client, slug, password); });
  } catch (...) {
    OPENSSL_cleanse(password.data(), password.size());
    throw;
  }
  // The wipe comes before the answer is handled, because answerObject may throw and would
  // otherwise skip it.
  OPENSSL_cleanse(password.data(), password.size());
  auto doc = answerObject(ctx.io, bytes);
  if (!doc) return;
  // The slug is the one typed by the user; only the remaining ones come from the answer, and a
  // missing list is shown as an empty one.
  output::Success(ctx.io, fmt::format("Removed {}. Remaining bundles: {}", slug, chat::goValueText(listOf(*doc, "remaining_slugs"))));
}

cli::CommandPtr newBundleUninstallCmd() {
  return cli::Command::make({
      .use = "uninstall <slug>",
      .short_ = "Uninstall a starter kit + delete all of its data (password-gated)",
      .long_ = "Uninstall a starter kit and delete all of its data.\n\n"
               "Like `vandu bundle remove`, the service removes the kit's Caddyfile routes, its skill\n"
               "registration in openclaw.json, its folder and the references to its slug; it also revokes the\n"
               "kit's per-app AI tokens and deletes all state under ~/.vandu/bundles/<slug>/ (starter records,\n"
               "journal entries, photos), so a new install starts clean.\n\n"
               "It asks for your account password on the terminal. If you only sign in with single sign-on,\n"
               "set a password on your account page first.",
      .args = ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runBundleUninstall(ctx, args[0]);
      },
  });
}

}  // namespace

// ---- export -----------------------------------------------------------------------------------

cli::CommandPtr newBundleExportCmd() {
  // Prints how to do the export elsewhere; it sends no request and needs no client, so it also
  // runs without a login.
  struct Options {
    std::string from, apps;
  };
  auto opts = std::make_shared<Options>();
  auto cmd = cli::Command::make({
      .use = "export <slug>",
      .short_ = "Export a bundle from a sandbox into the local repo (TODO)",
      .long_ = "Pulling apps and skills from a development sandbox into the bundle folder of the source\n"
               "repository is not available in this tool; the service backend's export task does it.",
      .args = ExactArgs(1),
      .run =
          [opts](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            auto& out = ctx.io.out();
            output::Warn(ctx.io, "The `vandu bundle export` wrapper is not implemented yet.");
            out << "\nRun the export task on the service backend instead:\n\n";
            // Fills the three arguments in by position: `export notes --from box1 --apps crm`
            // prints `bundles:export[notes,box1,crm]`. Flags that were not given leave their place
            // empty, as in `[notes,,]`.
            out << output::OutsideText(ctx.io, 
                fmt::format("    bin/rails \"bundles:export[{},{},{}]\"\n\n", args[0], opts->from, opts->apps));
            out << "The task reaches the sandbox over SSH, packs the apps, writes them to the bundle's\n"
                   "folder for the slug in the source repository, and prints a diff.\n";
          },
  });
  cmd->flags().stringVar(&opts->from, "from", "", "", "sandbox instance name to pull files from");
  cmd->flags().stringVar(&opts->apps, "apps", "", "", "comma-separated app slugs to export");
  return cmd;
}

// ---- install ----------------------------------------------------------------------------------

cli::CommandPtr newBundleInstallCmd() {
  // Filled by the flags and read by the run closure, which shares ownership. An empty `on` means
  // the instance that the API key belongs to.
  struct Options {
    std::string on;
    bool track = false;
  };
  auto opts = std::make_shared<Options>();
  auto cmd = cli::Command::make({
      .use = "install <slug>",
      .short_ = "Install a bundle on this instance (or another instance with --on)",
      .long_ = "Install a bundle on this instance (or another instance with --on).\n\n"
               "The service drops the bundle's files and skills onto the instance and activates it: it writes\n"
               "pinned-apps.json, patches the Caddyfile and openclaw.json and reloads the gateway. Without --on\n"
               "the target is the instance this API key belongs to; --on <instance> names another instance of\n"
               "yours, for trying a bundle on a fresh sandbox.",
      .args = ExactArgs(1),
      .run =
          [opts](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            api::Client& client = bundleClient(ctx);
            const std::string& slug = args[0];
            // Declared outside the block so that the answer outlives the progress line, which has
            // to be gone before the warning or the result is printed.
            std::string bytes;
            {
              // The service installs the bundle's apps before it answers: a progress line on a
              // terminal's standard error meanwhile (nothing in pipes).
              output::Spinner progress(ctx.io, "Installing " + slug, output::kProgressLine);
              bytes = sendRequest("install", [&] { return api::InstallBundle(client, slug, opts->track, opts->on); });
            }
            // The prefix makes the warning say which step failed, as the service's own error text
            // may not.
            auto doc = answerObject(ctx.io, bytes, "install failed: ");
            if (!doc) return;
            // The number shown is that of the texts kept by textsOf, so it matches the names
            // printed after it even if the list holds other entries.
            auto installed = textsOf(listOf(*doc, "apps_installed"));
            output::Success(ctx.io, fmt::format("Installed {} ({} apps: {})", slug, installed.size(), base::listV(installed)));
          },
  });
  cmd->flags().stringVar(&opts->on, "on", "", "", "target instance name (for sandbox testing)");
  cmd->flags().boolVar(&opts->track, "track", "", false,
                       "install in clone mode — track upstream for updates (default: fork)");
  return cmd;
}

// ---- remove -----------------------------------------------------------------------------------

cli::CommandPtr newBundleRemoveCmd() {
  // Set by --force and read in the run closure; when true, the question is skipped, for use in
  // scripts.
  auto force = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "remove <slug>",
      .short_ = "Uninstall a starter kit from this instance",
      .long_ = "Uninstall a starter kit from this instance.\n\n"
               "The service removes the kit's Caddyfile routes, its skill registration in openclaw.json, its\n"
               "folder on disk and your references to its slug; other kits stay. The request is a DELETE\n"
               "with this instance's API key.",
      .args = ExactArgs(1),
      .run =
          [force](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            api::Client& client = bundleClient(ctx);
            const std::string& slug = args[0];
            // The question comes after the client check and before the request. Unlike
            // `uninstall`, this command asks for a typed word and not for the account password.
            if (!*force) {
              ctx.io.out() << output::OutsideText(ctx.io, fmt::format(
                                  "Remove bundle {} from this instance? Apps and skills will be uninstalled.\n",
                                  base::quote(slug)))
                           << "Type 'yes' to confirm: ";
              std::string line = output::readLine(ctx.io);
              std::string_view rest = base::trimSpace(line);
              // Only the first word counts, in its exact spelling: "yes please" confirms, while
              // "y", "YES" and an empty line cancel. For a single word find_first_of returns npos,
              // and substr then takes all of it.
              std::string word(rest.substr(0, rest.find_first_of(" \t\r\n\v\f")));
              if (word != "yes") {
                // Cancelling returns normally and sends nothing, so the exit code does not show
                // that the bundle was kept.
                ctx.io.out() << "Cancelled.\n";
                return;
              }
            }
            std::string bytes = sendRequest("remove", [&] { return api::RemoveBundle(client, slug); });
            auto doc = answerObject(ctx.io, bytes);
            // The raw answer has already been printed in this case, so no success message follows.
            if (!doc) return;
            output::Success(ctx.io, fmt::format("Removed {}. Remaining bundles: {}", slug, chat::goValueText(listOf(*doc, "remaining_slugs"))));
          },
  });
  cmd->flags().boolVar(force.get(), "force", "", false, "skip the confirmation prompt");
  return cmd;
}

}  // namespace vandu::commands
