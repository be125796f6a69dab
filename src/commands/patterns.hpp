// Shared read-only values of the commands package: the regular expressions, name sets, the
// custom-domain registry path and the query replacer that commands of several families use.
//
// Every pattern is a base::Regex (RE2 syntax, Go semantics) compiled once, on first use, and
// kept for the life of the process. Matching keeps no state in the shared value, so the
// patterns may be used from any thread: appNameRe().matches(name),
// titleRe().findSubmatch(html), wsRe().replaceAll(text, " ").
#pragma once

#include "base/re.hpp"

#include <span>
#include <string>
#include <string_view>

namespace vandu::commands {

// ---- Regular expressions -------------------------------------------------------------------

const base::Regex& appNameRe();              // a valid app name
const base::Regex& destructiveRe();          // DROP TABLE/DATABASE/SCHEMA or TRUNCATE, any case
const base::Regex& selectOnlyRe();           // SQL that starts (after comments) with a read-only keyword
const base::Regex& portFromUnitRe();         // group 1: the port in "Environment=PORT=…" of a unit file
const base::Regex& scriptSrcRe();            // group 1: the src of a <script> tag
const base::Regex& styleHrefRe();            // group 1: stylesheet href, rel before href
const base::Regex& styleHrefAltRe();         // group 1: stylesheet href, href before rel
const base::Regex& scriptRefRegex();         // group 1: rest of a <script src="vandu-ai.js"…> tag
const base::Regex& domainRe();               // a lower-case custom domain name
const base::Regex& geoH1OpenRe();            // an opening <h1> tag
const base::Regex& geoH1CloseRe();           // a closing </h1> tag
const base::Regex& geoDetailsRe();           // group 1: inner HTML of <details>
const base::Regex& geoSummaryRe();           // group 1: inner HTML of <summary>
const base::Regex& geoTagStrip();            // any tag
const base::Regex& geoBodyRe();              // group 1: inner HTML of <body>
const base::Regex& hrefRe();                 // group 1: href of an anchor
const base::Regex& titleRe();                // group 1: the page title
const base::Regex& metaTagRe();              // one <meta> tag
const base::Regex& attrNameDescRe();         // name="description"
const base::Regex& attrContentDQRe();        // group 1: content="…"
const base::Regex& attrContentSQRe();        // group 1: content='…'
const base::Regex& wsRe();                   // a run of white space
const base::Regex& forwardAuthBlockRe();     // one forward_auth block of a Caddyfile
const base::Regex& copyHeadersCookieRe();    // group 1: indentation of "copy_headers Cookie"
const base::Regex& workspaceProjectDirRe();  // group 1: project id of a "workspace-p_<id>" folder
const base::Regex& telegramTokenRegex();     // the form of a Telegram bot token
const base::Regex& nonceIDRe();              // a sign-on ticket nonce or short-link id
const base::Regex& providerModelPattern();   // a provider/model id of a known provider
const base::Regex& vanduVirtualPattern();    // one of the service's virtual model ids

// ---- Name sets -----------------------------------------------------------------------------

// A fixed set of names, compared exactly. Usable in constant expressions.
class NameSet {
 public:
  constexpr explicit NameSet(std::span<const std::string_view> names) : names_(names) {}

  constexpr bool contains(std::string_view name) const {
    for (std::string_view n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  constexpr std::size_t size() const { return names_.size(); }
  constexpr auto begin() const { return names_.begin(); }
  constexpr auto end() const { return names_.end(); }

 private:
  std::span<const std::string_view> names_;
};

namespace detail {
inline constexpr std::string_view kHotReloadableFields[] = {
    "models.providers.vandu.apiKey", "models.providers.vandu.baseUrl",
    "models.providers.openai.apiKey"};
inline constexpr std::string_view kAdminOnlyInstanceCmds[] = {"create", "destroy", "rename"};
inline constexpr std::string_view kAdminOnlyFeedbackCmds[] = {"comment", "update-status",
                                                              "finished"};
inline constexpr std::string_view kAdminOnlyPromptCmds[] = {
    "admin-reviews", "admin-update-review", "admin-delete-review"};
inline constexpr std::string_view kCanonicalProviderModels[] = {"openai/gpt-image-1",
                                                                "openai/whisper-1"};
inline constexpr std::string_view kCanonicalVanduVirtuals[] = {
    "vandu/vandu-ai",           "vandu/vandu-ai-sub",        "vandu/vandu-ai-fallback",
    "vandu/vandu-ai-heartbeat", "vandu/vandu-ai-compaction", "vandu/vandu-ai-image"};
}  // namespace detail

// Dotted paths of openclaw.json that a running gateway takes over by a reload, not a restart.
inline constexpr NameSet hotReloadableFields{detail::kHotReloadableFields};
// `instance` subcommands only administrators see.
inline constexpr NameSet adminOnlyInstanceCmds{detail::kAdminOnlyInstanceCmds};
// `feedback` subcommands only administrators see.
inline constexpr NameSet adminOnlyFeedbackCmds{detail::kAdminOnlyFeedbackCmds};
// `prompts` subcommands only administrators see.
inline constexpr NameSet adminOnlyPromptCmds{detail::kAdminOnlyPromptCmds};
// Provider model ids the stale-model scan never reports.
inline constexpr NameSet canonicalProviderModels{detail::kCanonicalProviderModels};
// The current virtual model ids; any other match of vanduVirtualPattern() is stale.
inline constexpr NameSet canonicalVanduVirtuals{detail::kCanonicalVanduVirtuals};

// ---- Other values --------------------------------------------------------------------------

// The custom-domain registry's place under the home folder.
inline constexpr std::string_view customDomainsRegistryRel = ".vandu/custom-domains.json";

// Escapes the six characters that would break a query value of a sign-on link, in one pass:
// blank, "#", "&", "=", "+" and '"' become %20, %23, %26, %3D, %2B and %22. Everything else,
// "%" included, stays as it is (a return path may carry its own %-escapes).
struct QueryReplacer {
  std::string Replace(std::string_view s) const;
};
inline constexpr QueryReplacer queryReplacer{};

}  // namespace vandu::commands
