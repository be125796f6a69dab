// The authentication commands: `login` (at the top level and under `auth`), `logout` (both
// places), and `auth status`, `auth switch`, `auth list`. They keep named profiles of API URL and
// key in config.yaml and check a key by asking the service who owns it.
#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "api/client.hpp"
#include "auth/config.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

using base::quote;

// A profile named on the command line is not in config.yaml (found under the file's lock).
class ProfileNotFound : public Error {
 public:
  using Error::Error;
};

// config.yaml for a command that reports on the file: nullopt when there is none. A file that
// exists but cannot be used (unreadable, a folder, invalid YAML) fails with its path and the
// reason, so it is never taken for a missing one.
std::optional<auth::Config> loadExistingConfig() {
  try {
    return auth::LoadConfig();
  } catch (const auth::ConfigNotFound&) {
    return std::nullopt;
  } catch (const base::SystemError& e) {
    throw Error(fmt::format("cannot use {}: {}", auth::configPath(), base::errnoText(e.code())),
                std::current_exception());
  } catch (const std::exception& e) {
    const std::string path = auth::configPath();
    if (path.empty()) return std::nullopt;  // nowhere to look for a file
    throw Error(fmt::format("cannot use {}: {}", path, e.what()), std::current_exception());
  }
}

struct LoginOptions {
  std::string key;
  std::string apiURL;
};

// One row of `auth list -o json`.
struct profileJSON {
  std::string Name;
  std::string APIURL;  // as stored, possibly empty
  std::string APIKey;  // masked
  bool Active = false;
};
VANDU_JSON_RECORD(profileJSON, field(&profileJSON::Name, "name"), field(&profileJSON::APIURL, "api_url"),
                  field(&profileJSON::APIKey, "api_key"), field(&profileJSON::Active, "active"))
VANDU_JSON_CODEC(profileJSON)

void runLogin(const RunContext& ctx, const cli::Args& args, const LoginOptions& opts);
void runAuthStatus(const RunContext& ctx);
void runAuthSwitch(cli::Command& cmd, const cli::Args& args);
void runAuthList(const RunContext& ctx);
cli::Completions completeProfileNames(cli::Command& cmd, const cli::Args& args, const std::string& toComplete);


}  // namespace

// ---- Constructors -------------------------------------------------------------------------------

cli::CommandPtr newLoginCmd() {
  auto opts = std::make_shared<LoginOptions>();
  auto cmd = cli::Command::make({
      .use = "login [profile]",
      .short_ = "Authenticate with the Vandu API",
      .long_ = "Authenticate with the Vandu API and save the credentials to a profile.\n"
               "\n"
               "With a profile name, the credentials are saved under that name and it becomes the\n"
               "active profile. Without a name, the current profile is updated.",
      .example = "  # Save your first account (stored as profile \"default\")\n"
                 "  vandu login\n"
                 "\n"
                 "  # Save a second account under a profile of its own\n"
                 "  vandu login support\n"
                 "\n"
                 "  # Switch between the saved accounts\n"
                 "  vandu auth switch default\n"
                 "\n"
                 "  # Use another profile for one command only\n"
                 "  vandu --profile support instance list",
      .args = cli::MaximumNArgs(1),
      .run =
          [opts](cli::Command&, const cli::Args& args) {
            // The global --api-key, listed under the help's global flags, gives the key as --key does.
            LoginOptions o = *opts;
            if (o.key.empty()) o.key = flagAPIKey;
            runLogin(runContext(), args, o);
          },
  });
  cmd->flags().stringVar(&opts->key, "key", "", "", "API key (interactive prompt if omitted)");
  // Takes the place of the global --api-url for this command.
  cmd->flags().stringVar(&opts->apiURL, "api-url", "", "", "API URL (interactive prompt if omitted)");
  return cmd;
}

cli::CommandPtr newAuthCmd() {
  auto auth = cli::Command::make({
      .use = "auth",
      .short_ = "Authentication and profile management",
      .long_ = "Manage authentication profiles.\n"
               "\n"
               "Each profile stores an API key and URL, so you can switch between accounts (for\n"
               "example your main account and a support account) without entering credentials again.\n"
               "\n"
               "Quick start:\n"
               "  vandu login                  # save your first account\n"
               "  vandu login support          # save a second account as profile \"support\"\n"
               "  vandu auth switch support    # use the support account from now on",
  });
  auth->addCommand(newLoginCmd());
  auth->addCommand(cli::Command::make({
      .use = "status",
      .short_ = "Show current authentication status",
      .long_ = "Show which profile is active and verify its API key: the active profile name, the API URL,\n"
               "and the account information from the server.",
      .run =
          [](cli::Command&, const cli::Args&) {
            if (!runContext().client) initClient();
            runAuthStatus(runContext());
          },
  }));
  auth->addCommand(newLogoutCmd());  // the same command as the top-level `logout`
  auth->addCommand(cli::Command::make({
      .use = "switch <profile>",
      .short_ = "Switch active profile",
      .long_ = "Switch the active profile. The active profile is used by all later commands until you\n"
               "switch again.\n"
               "\n"
               "See all profiles with 'vandu auth list'.",
      .example = "  vandu auth switch support\n  vandu auth switch default",
      .args = cli::ExactArgs(1),
      .run = runAuthSwitch,
      .validArgsFunction = completeProfileNames,
  }));
  auth->addCommand(cli::Command::make({
      .use = "list",
      .short_ = "List all auth profiles",
      .long_ = "List all configured profiles. The active profile is marked with *.",
      .aliases = {"ls"},
      .run = [](cli::Command&, const cli::Args&) { runAuthList(runContext()); },
  }));
  return auth;
}

// ---- logout -------------------------------------------------------------------------------------

void runLogout(cli::Command&, const cli::Args& args) {
  const RunContext ctx = runContext();
  if (!loadExistingConfig()) {
    output::Warn(ctx.io, "No config file found");
    return;
  }
  // Looked up and removed in one cycle under the file's lock.
  std::string target;
  try {
    auth::UpdateConfig([&](auth::Config& c) {
      target = args.empty() ? c.ResolvedProfileName() : args[0];
      if (!c.Profiles.count(target)) throw ProfileNotFound(target);
      c.Profiles.erase(target);
      if (target != c.ResolvedProfileName()) return;
      // The removed profile was the active one. The stored current profile stays when it still
      // exists (the removed one was only forced by --profile); otherwise the first remaining
      // profile by name takes over, or none.
      if (!c.Profiles.count(c.CurrentProfileName)) {
        c.CurrentProfileName = c.Profiles.empty() ? "" : c.Profiles.begin()->first;
      }
    });
  } catch (const ProfileNotFound&) {
    output::Warn(ctx.io, fmt::format("Profile {} not found", quote(target)));
    return;
  } catch (const std::exception&) {
    wrapError("save config", std::current_exception());
  }
  output::Success(ctx.io, fmt::format("Logged out (profile: {})", target));
}

namespace {

// ---- login --------------------------------------------------------------------------------------

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// One line of standard input without its line break. Input that ends before a line break is a
// failure. With `secret` and a terminal on standard input, the typing is not echoed and a line
// break is written afterwards in its place.
std::string readInputLine(const base::IO& io, bool secret) {
  std::istream& in = io.in();
  const bool terminal = secret && &in == &std::cin && isatty(STDIN_FILENO) == 1;
  std::string line;
  {
    std::optional<output::EchoOff> echoOff;
    if (terminal) echoOff.emplace(STDIN_FILENO);
    std::getline(in, line);
  }
  if (terminal) io.out() << "\n" << std::flush;
  if (in.bad()) throw Error("read input: read error");
  if (in.eof()) throw Error("read input: EOF");
  return line;
}

void runLogin(const RunContext& ctx, const cli::Args& args, const LoginOptions& opts) {
  auto& out = ctx.io.out();
  const std::string origin = buildinfo::ServiceOrigin;

  std::string url = opts.apiURL;
  if (url.empty()) {
    out << "API URL (default: " << origin << "): " << std::flush;
    url = trimSpace(readInputLine(ctx.io, false));
  }
  if (url.empty()) url = origin;
  while (!url.empty() && url.back() == '/') url.pop_back();

  std::string key = opts.key;
  if (key.empty()) {
    out << "API key: " << std::flush;
    key = trimSpace(readInputLine(ctx.io, true));
  }
  if (key.empty()) throw Error("API key cannot be empty");

  out << "Verifying...\n" << std::flush;
  std::string answer;
  try {
    auto client = api::NewClient(url, key);
    answer = client->Get("/api/v1/me");
  } catch (const api::APIError& e) {
    output::Error(ctx.io, output::OutsideTextErr(ctx.io, std::string("Authentication failed: ") + e.what()));
    throw Error("invalid credentials");
  } catch (const std::exception&) {
    // No answer came (no connection, a TLS failure, a time-out): the key was never judged, so
    // the failure is reported as it is, not as a refused key.
    wrapError("cannot verify the key", std::current_exception());
  }

  // The profile file is changed under its lock. A file that exists but cannot be read is left
  // as it is (the save fails) rather than replaced, which would lose every other profile.
  std::string name;
  size_t count = 0;
  try {
    auth::UpdateConfig([&](auth::Config& cfg) {
      if (!args.empty()) {
        name = args[0];
        cfg.CurrentProfileName = name;
      } else {
        name = cfg.ResolvedProfileName();
      }
      cfg.Profiles[name] = auth::Profile{.APIURL = url, .APIKey = key, .TelegramToken = ""};
      count = cfg.Profiles.size();
    });
  } catch (const std::exception&) {
    wrapError("save config", std::current_exception());
  }

  output::Success(ctx.io, fmt::format("Logged in (profile: {})", name));
  output::PrintRawJSON(ctx.io, answer);
  if (count > 1) {
    ctx.io.err() << fmt::format("\nYou have {} profiles. Switch with: vandu auth switch <profile>\n", count);
  }
}

// ---- auth status --------------------------------------------------------------------------------

void runAuthStatus(const RunContext& ctx) {
  std::string answer;
  try {
    answer = ctx.client->Get("/api/v1/me");
  } catch (const std::exception& e) {
    output::Error(ctx.io, output::OutsideTextErr(ctx.io, std::string("Authentication failed: ") + e.what()));
    // The refusal's own status decides the exit code (401/403 give 2), so scripts can tell a
    // refused key from a working one.
    throw Error("authentication failed", std::current_exception());
  }

  std::string name = "default";
  std::string url = buildinfo::ServiceOrigin;
  size_t count = 1;
  try {
    auth::Config cfg = auth::LoadConfig();
    name = cfg.ResolvedProfileName();
    const auth::Profile* p = cfg.CurrentProfile();
    if (p && !p->APIURL.empty()) url = p->APIURL;
    count = cfg.Profiles.size();
  } catch (const std::exception&) {
    // Shown with the defaults.
  }
  // The URL shown is the one asked: --api-url or VANDU_API_URL when they set another than the
  // profile's (which is shown as stored when it is the one).
  auto withoutTrailingSlashes = [](std::string u) {
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  };
  if (ctx.client && withoutTrailingSlashes(ctx.client->BaseURL) != withoutTrailingSlashes(url)) url = ctx.client->BaseURL;

  if (ctx.json) {
    output::PrintRawJSON(ctx.io, answer);
    return;
  }
  output::Success(ctx.io, fmt::format("Authenticated (profile: {}, {})", name, base::redactURL(url)));
  output::PrintRawJSON(ctx.io, answer);
  if (count > 1) {
    ctx.io.err() << fmt::format("\n{} profiles configured. Run 'vandu auth list' to see all.\n", count);
  }
}

// ---- auth switch --------------------------------------------------------------------------------

void runAuthSwitch(cli::Command&, const cli::Args& args) {
  const RunContext ctx = runContext();
  const std::string& name = args.at(0);
  try {
    (void)auth::LoadConfig();
  } catch (const std::exception&) {
    wrapError("load config", std::current_exception());
  }
  // The profile is looked up under the file's lock, in the same cycle that makes it current, so
  // a logout running at the same time cannot leave current-profile naming a removed profile.
  std::string before;
  try {
    auth::UpdateConfig([&](auth::Config& c) {
      if (!c.Profiles.count(name)) {
        std::string available;
        for (const auto& [n, p] : c.Profiles) available += (available.empty() ? "" : ", ") + n;
        throw ProfileNotFound(fmt::format("profile {} not found. Available: {}", quote(name), available));
      }
      before = c.ResolvedProfileName();
      c.CurrentProfileName = name;
    });
  } catch (const ProfileNotFound&) {
    throw;
  } catch (const std::exception&) {
    wrapError("save config", std::current_exception());
  }
  if (before == name) {
    output::Success(ctx.io, fmt::format("Already on profile: {}", name));
  } else {
    output::Success(ctx.io, fmt::format("Switched from {} → {}", before, name));
  }
}

// The profile names, for the first argument only; never file names.
cli::Completions completeProfileNames(cli::Command&, const cli::Args& args, const std::string& toComplete) {
  cli::Completions out;
  out.directive = cli::CompNoFileComp;
  if (!args.empty()) return out;
  try {
    for (const auto& [n, p] : auth::LoadConfig().Profiles) {
      if (n.rfind(toComplete, 0) == 0) out.candidates.push_back(n);
    }
  } catch (const std::exception&) {
    // No profiles to offer.
  }
  return out;
}

// ---- auth list ----------------------------------------------------------------------------------

// A key longer than 12 characters shows its first and last 4; any shorter key shows "****".
std::string maskKey(const std::string& key) {
  if (key.size() <= 12) return "****";
  return key.substr(0, 4) + "..." + key.substr(key.size() - 4);
}

void runAuthList(const RunContext& ctx) {
  const std::optional<auth::Config> loaded = loadExistingConfig();
  if (!loaded) {
    output::Warn(ctx.io, "No config file found. Run 'vandu auth login' to create one.");
    return;
  }
  const auth::Config& cfg = *loaded;
  if (cfg.Profiles.empty()) {
    output::Warn(ctx.io, "No profiles configured. Run 'vandu auth login' to add one.");
    return;
  }
  const std::string active = cfg.ResolvedProfileName();
  if (ctx.json) {
    std::vector<profileJSON> rows;
    for (const auto& [name, p] : cfg.Profiles) {
      rows.push_back({name, base::redactURL(p.APIURL), maskKey(p.APIKey), name == active});
    }
    output::PrintJSON(ctx.io, rows);
    return;
  }
  output::Table table(ctx.io, {"", "PROFILE", "API URL", "API KEY"});
  for (const auto& [name, p] : cfg.Profiles) {
    table.append({name == active ? "*" : "", name,
                  p.APIURL.empty() ? buildinfo::ServiceOrigin : base::redactURL(p.APIURL), maskKey(p.APIKey)});
  }
  table.render();
}

}  // namespace

}  // namespace vandu::commands
