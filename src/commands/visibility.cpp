#include "commands/visibility.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "api/client.hpp"
#include "auth/config.hpp"
#include "auth/credentials.hpp"
#include "cli/completion.hpp"

namespace vandu::commands {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void hide(cli::Command* cmd) {
  if (cmd) cmd->hidden = true;
}

void hideAll(std::initializer_list<cli::Command*> cmds) {
  for (cli::Command* c : cmds) hide(c);
}

// Hides the direct children of `parent` whose names are in `names`.
void hideChildren(cli::Command* parent, const NameSet& names) {
  if (!parent) return;
  for (const auto& child : parent->children()) {
    if (names.contains(child->name())) child->hidden = true;
  }
}

}  // namespace

PreParsed preParse(const std::vector<std::string>& args) {
  PreParsed out;
  auto known = [&](std::string_view name) -> std::string* {
    if (name == "profile") return &out.profile;
    if (name == "api-key") return &out.apiKey;
    if (name == "api-url") return &out.apiURL;
    return nullptr;
  };
  // An unknown flag without "=" may take the next word as its value (the pre-parse cannot know
  // which flags are switches), unless that word looks like a flag itself.
  auto skipUnknownValue = [&](size_t& i) {
    if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) ++i;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      out.positional.push_back(s);
      continue;
    }
    if (s == "--") {
      out.positional.insert(out.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      const std::string body = s.substr(2);
      if (body.front() == '-' || body.front() == '=') return out;  // bad flag syntax
      const auto eq = body.find('=');
      const std::string name = body.substr(0, eq);
      if (std::string* target = known(name)) {
        if (eq != std::string::npos) {
          *target = body.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          *target = args[++i];
        } else {
          return out;  // a known flag without its value
        }
        continue;
      }
      if (name == "help") return out;
      if (eq == std::string::npos) skipUnknownValue(i);
      continue;
    }
    // Short forms: none is known here; -h asks for help.
    if (s[1] == 'h') return out;
    if (s.size() > 2 && s[2] == '=') continue;
    skipUnknownValue(i);
  }
  return out;
}

namespace {

// The client of the look-up: the given key (else the stored one) and base URL (else the stored
// one), read here, on the calling thread. Null when there is no key or the client cannot be made.
std::shared_ptr<api::Client> identityClient(const std::string& apiKey, const std::string& baseURL) {
  std::string key = apiKey;
  if (key.empty()) {
    try {
      key = auth::LoadAPIKey();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  std::string url = baseURL.empty() ? auth::LoadAPIURL() : baseURL;
  try {
    std::shared_ptr<api::Client> client = api::NewClient(url, key);
    // The error text of a refusal is never shown; a fixed profile name keeps the client from
    // reading the configuration to build it.
    client->ProfileName.assign("unused");
    // Only the help listing depends on the answer: a resolver or service that does not answer
    // costs the command this bound at most, not the client's minute.
    client->Timeout = std::chrono::seconds(2);
    return client;
  } catch (const std::exception&) {
    return nullptr;
  }
}

meInfo askIdentity(api::Client& client) {
  try {
    api::MeResponse me = client.GetMe();
    return {me.APIKey.Permission, me.APIKey.Scopes, me.User.Role};
  } catch (...) {
    // Any failure leaves the caller unknown (and runs on the look-up's own thread, which must
    // hand over an answer whatever happens).
    return {};
  }
}

// The look-up of this run: its thread and, once it is there, the answer.
struct IdentityLookup {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<meInfo> answer;
  std::thread thread;

  // The thread holds the look-up too, so the last holder can be the thread itself.
  ~IdentityLookup() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  meInfo wait() {
    std::unique_lock lock(mu);
    answered.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

std::mutex currentLookupMu;
std::shared_ptr<IdentityLookup> currentLookup;  // guarded by currentLookupMu

std::shared_ptr<IdentityLookup> startIdentityLookup(std::shared_ptr<api::Client> client) {
  auto lookup = std::make_shared<IdentityLookup>();
  lookup->thread = std::thread([lookup, client = std::move(client)] {
    meInfo info = askIdentity(*client);
    {
      std::lock_guard lock(lookup->mu);
      lookup->answer = std::move(info);
    }
    lookup->answered.notify_all();
  });
  std::lock_guard lock(currentLookupMu);
  currentLookup = lookup;
  return lookup;
}

std::shared_ptr<IdentityLookup> runningLookup() {
  std::lock_guard lock(currentLookupMu);
  return currentLookup;
}

}  // namespace

meInfo checkMeWithFlags(const std::string& apiKey, const std::string& baseURL) {
  std::shared_ptr<api::Client> client = identityClient(apiKey, baseURL);
  return client ? askIdentity(*client) : meInfo{};
}

void waitForIdentityCheck() {
  if (auto lookup = runningLookup()) lookup->wait();
}

void finishIdentityCheck() {
  std::shared_ptr<IdentityLookup> lookup;
  {
    std::lock_guard lock(currentLookupMu);
    lookup = std::move(currentLookup);
    currentLookup = nullptr;
  }
  if (lookup && lookup->thread.joinable()) lookup->thread.join();
}

void applyAdminVisibility(const meInfo& info, cli::Command& root) {
  auto top = [&](std::string_view name) { return root.findChild(name); };
  cli::Command* users = top("users");
  cli::Command* apiKeys = top("api-keys");
  cli::Command* provision = top("provision");
  cli::Command* instance = top("instance");
  cli::Command* waitlist = top("waitlist");
  cli::Command* feedback = top("feedback");
  cli::Command* prompts = top("prompts");
  cli::Command* aiRequests = top("ai-requests");
  cli::Command* aiCosts = top("ai-costs");
  cli::Command* budgetAnalytics = top("budget-analytics");
  cli::Command* fleet = top("fleet");
  cli::Command* daily = top("daily");
  cli::Command* liveStatus = top("live-status");
  cli::Command* engagementMetrics = top("engagement-metrics");
  cli::Command* find = top("find");
  cli::Command* billing = top("billing");
  cli::Command* subs = top("subs");
  cli::Command* purchases = top("purchases");
  cli::Command* payments = top("payments");
  cli::Command* revenueHistory = top("revenue-history");

  const bool permAdmin = info.Permission == "admin";
  const bool roleAdmin = info.Role == "admin";
  const bool roleSupport = info.Role == "support";
  auto hasScope = [&](std::string_view s) { return contains(info.Scopes, s) || contains(info.Scopes, "*"); };

  // 1. The waitlist: admin keys, or administrators whose key has the waitlist scope.
  if (!(permAdmin || (roleAdmin && hasScope("waitlist")))) hide(waitlist);

  // 2. Money views: manage or admin keys of support staff and administrators.
  const bool moneyKey = info.Permission == "manage" || permAdmin;
  if (!(moneyKey && (roleSupport || roleAdmin))) hideAll({subs, purchases, payments, revenueHistory});

  // 3. Keys without admin permission.
  if (!permAdmin) {
    hideAll({users, apiKeys, provision, billing});
    if (roleSupport) {
      hideChildren(instance, adminOnlyInstanceCmds);
    } else {
      hideAll({budgetAnalytics, daily, liveStatus, engagementMetrics, fleet, find});
      hideChildren(instance, adminOnlyInstanceCmds);
      hideChildren(instance, supportInstanceCmds);
    }
    if (!roleAdmin && !roleSupport) hideChildren(feedback, adminOnlyFeedbackCmds);
    hideChildren(prompts, adminOnlyPromptCmds);
    return;
  }

  // 4. Admin keys, by scope.
  if (contains(info.Scopes, "*")) return;
  if (!contains(info.Scopes, "users")) hide(users);
  if (!contains(info.Scopes, "waitlist")) hide(waitlist);
  if (contains(info.Scopes, "instances")) return;
  hideAll({provision, aiRequests, aiCosts, budgetAnalytics, fleet, liveStatus, engagementMetrics, find, billing});
  hideChildren(instance, adminOnlyInstanceCmds);
  hideChildren(instance, supportInstanceCmds);
}

void applyPreParseVisibility(cli::Command& root, const std::vector<std::string>& args) {
  // Shell completion must work without credentials or network.
  if (cli::isCompletionRequest(args)) return;

  PreParsed pre = preParse(args);
  auth::SetOverrideProfile(pre.profile);
  for (const auto& word : pre.positional) {
    if (noMeCheckCmds.contains(word)) return;
  }
  std::shared_ptr<api::Client> client = identityClient(pre.apiKey, pre.apiURL);
  if (!client) return;
  std::shared_ptr<IdentityLookup> lookup = startIdentityLookup(std::move(client));
  root.setPendingVisibility([lookup](cli::Command& top) {
    meInfo info = lookup->wait();
    if (info.Role.empty() && info.Permission.empty()) return;
    applyAdminVisibility(info, top);
  });
}

}  // namespace vandu::commands
