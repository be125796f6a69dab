// `vandu ai-costs`, `ai-requests` and `ai-usage`: what the service's AI proxy has charged.
// `ai-usage` always shows the caller's own spend; `ai-costs` and `ai-requests` first ask who the
// caller is and show either the caller's own figures (post-margin euros, virtual model names
// only) or, for staff keys, the fleet-wide ones (provider cost in US dollars, per instance, user
// and real model). The service decides what a key may see; the tool only picks the endpoint.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>

#include "api/ai_usage.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/analytics/analytics.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Lays out AI spend for three commands, as tables or, in JSON mode, as the fetched reply. Each
// command factory at the end ties flags to a shared options object, which the run callback reads
// once parsing is done. `ai-costs` and `ai-requests` then call ownScope, whose answer picks a
// MeMode or AdminMode function; `ai-usage` goes straight to fetchUsage. Own spend arrives in cents
// and is printed through fmtCents, while the fleet figures are dollars with four decimals.
// renderAiUsageTable serves both `ai-usage` and the caller's side of `ai-costs`, so a change to it
// shows in both.
std::string fmtCents(double cents) {
  if (cents == 0) return "€0.00";
  return cformat("€%.2f", cents / 100);
}

// Parsing failure is not reported: the fallback time goes through the same formatting as a good
// stamp, so one bad row cannot stop a whole table.
std::string requestTime(const std::string& createdAt) {
  // The zero time (0001-01-01T00:00:00Z) stands in for a stamp that does not read.
  base::Time t{.unixSeconds = -62135596800, .nanos = 0, .offsetSeconds = 0};
  if (auto parsed = base::tryParseRFC3339(createdAt)) t = *parsed;
  // The fallback is shifted to local time too, so west of UTC it can read as Dec 31 instead of Jan
  // 01. The format has no year to tell it from a real date.
  return base::formatClock(base::inLocal(t), "%b %d %H:%M");
}

// The model columns are fixed once from the totals, then each bucket's segments are looked up by
// those names. A model found in a bucket but not in the totals gets no cell, though the row's
// Spend still includes whatever the service counted in TotalCents.
void renderAiUsageTable(base::IO& io, const api::MeAiCostsResponse* usage) {
  auto& out = io.out();
  // The tests run from the pointer to the list to its size, and the code below dereferences usage
  // and Buckets on the strength of them.
  if (!usage || !usage->Buckets || usage->Buckets->empty()) {
    out << "No AI usage in this window.\n";
    out.flush();
    return;
  }
  std::vector<std::string> models;
  // Without this list models stays empty, and the table shrinks to Bucket, Spend and Reqs.
  if (usage->Totals.ByVirtualModel) {
    for (const auto& seg : *usage->Totals.ByVirtualModel) models.push_back(seg.VirtualModel);
  }
  // The first five models in the service's order get a column each. With seven models, columns is
  // 5, other is true, and the models at index 5 and 6 are added up under "other".
  const std::size_t columns = std::min<std::size_t>(models.size(), 5);
  const bool other = models.size() > 5;

  std::vector<std::string> headers = {"Bucket", "Spend", "Reqs"};
  for (std::size_t i = 0; i < columns; ++i) headers.push_back(models[i]);
  if (other) headers.push_back("other");

  // The reply is const, so sorting works on a copy. The stable sort keeps buckets with an equal
  // StartsAt in the order they came.
  std::vector<api::MeAiCostsBucket> buckets = *usage->Buckets;
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const api::MeAiCostsBucket& a, const api::MeAiCostsBucket& b) { return a.StartsAt < b.StartsAt; });

  output::Table table(io, headers);
  bool any = false;
  for (const auto& b : buckets) {
    // Both figures must be zero for a bucket to be dropped. One with requests that cost nothing
    // still gets a row, with €0.00 as its spend.
    if (b.NReqs == 0 && b.TotalCents == 0) continue;
    std::map<std::string, double> cents;  // a later segment of the same model replaces an earlier one
    if (b.Segments) {
      for (const auto& seg : *b.Segments) cents[seg.VirtualModel] = seg.Cents;
    }
    // Spend comes from the bucket's own total and is not added up from its segments. The cells
    // pushed here and below must match the headers in number and order.
    std::vector<std::string> row = {b.Label, fmtCents(b.TotalCents), std::to_string(b.NReqs)};
    for (std::size_t i = 0; i < columns; ++i) {
      auto it = cents.find(models[i]);
      // A dash means no segment or nothing spent. A tiny positive amount still counts as spend, so
      // 0.3 cents prints as €0.00 and not as a dash.
      row.push_back(it != cents.end() && it->second > 0 ? fmtCents(it->second) : "—");
    }
    if (other) {
      // Sums the models that have no column of their own: with seven models at 12 and 30 cents for
      // the last two, rest is 42 and the cell reads €0.42.
      double rest = 0;
      for (std::size_t i = columns; i < models.size(); ++i) {
        auto it = cents.find(models[i]);
        if (it != cents.end()) rest += it->second;
      }
      row.push_back(rest > 0 ? fmtCents(rest) : "—");
    }
    table.append(std::move(row));
    any = true;
  }
  // Buckets may exist and yet all have been skipped as zero. The table is then left unrendered,
  // and the message is the same as for an empty reply.
  if (!any) {
    out << "No AI usage in this window.\n";
    out.flush();
    return;
  }
  table.render();
  // The total is the service's figure, not a sum of the rows above. From and To are taken from the
  // reply as well, so the line names the window the service reports.
  out << fmt::format("\nTotal: {} across {} requests ({} → {})\n", fmtCents(usage->Totals.TotalCents),
                     usage->Totals.NReqs, output::OutsideText(io, usage->From), output::OutsideText(io, usage->To));
  const auto& savings = usage->Totals.CacheSavings;
  // Savings under one cent leave the line out. The amount is in cents, so 250 prints as ~€2.50.
  if (savings.EstimatedSavingsCents >= 1) {
    out << fmt::format("Cache savings: ~{} ({} cached tokens)\n",
                       fmtCents(static_cast<double>(savings.EstimatedSavingsCents)), savings.CacheReadTokens);
  }
  out.flush();
}

namespace {

// Four decimals keep the cost of a single request visible: 0.0042 gives $0.0042, where two
// decimals would give $0.00.
std::string dollars(double v) { return cformat("$%.4f", v); }

// The last `n` bytes of a text longer than `n` bytes.
std::string lastBytes(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Whether the caller gets its own figures (true) or the fleet-wide staff view.
bool ownScope(const RunContext& ctx) {
  api::MeResponse me;
  try {
    // A failed lookup ends the command through wrapError, so there is no default view to fall back
    // on when the caller is unknown.
    me = ctx.client->GetMe();
  } catch (...) {
    wrapError("identify caller", std::current_exception());
  }
  return api::IsMeScope(&me);
}

// Shared by runAiCostsMeMode and runAiUsage, so that both report a failure in the same words. The
// catch branch has no return value, which means wrapError must not return.
api::MeAiCostsResponse fetchUsage(const RunContext& ctx, const api::MeAiUsageFilters& f) {
  try {
    return api::GetMeAiUsage(*ctx.client, f);
  } catch (...) {
    wrapError("failed to fetch AI usage", std::current_exception());
  }
}

// ---- ai-costs ----

struct AiCostsOptions {
  // The defaults of 30 and "day" are repeated where newAiCostsCmd registers the flags; change them
  // in both places.
  int days = 30;
  std::string period = "day";
  std::string instance;
  std::string from;
  std::string to;
};

// The period is passed on without a check, so week and month reach the service from here, unlike
// in runAiCostsMeMode.
void runAiCostsAdminMode(const RunContext& ctx, const AiCostsOptions& o) {
  // Stays empty when no instance was asked for. Otherwise the name or ID has to be resolved before
  // the fetch, which takes the resolved value.
  std::string instanceID;
  if (!o.instance.empty()) {
    try {
      instanceID = resolveInstance(ctx, o.instance);
    } catch (...) {
      wrapError("resolve instance", std::current_exception());
    }
  }
  api::AiCostsResponse r;
  try {
    r = api::GetAiCosts(*ctx.client, o.days, o.period, instanceID, o.from, o.to);
  } catch (...) {
    wrapError("failed to fetch AI costs", std::current_exception());
  }
  // The JSON branch comes before anything is written, so the output holds the document and no
  // headings.
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  auto& out = ctx.io.out();
  out << "\n";
  out.flush();
  output::KeyValue(ctx.io, "Total Cost", dollars(r.Summary.TotalCostUSD));
  output::KeyValue(ctx.io, "Total Requests", std::to_string(r.Summary.TotalRequests));
  output::KeyValue(ctx.io, "Total Tokens", std::to_string(r.Summary.TotalTokens));
  // The number of days is read from the reply's summary, not from the flag.
  output::KeyValue(ctx.io, "Period", fmt::format("Last {} days", r.Summary.PeriodDays));
  // One table per breakdown the service sent: a heading, then name, cost, requests and tokens.
  auto breakdown = [&](const auto& rows, const std::string& heading, const char* nameColumn, auto name) {
    // A missing or empty list prints nothing, not even its heading. The rows parameter is generic,
    // so the three row types can share this code as long as each has CostUSD, Requests and Tokens.
    if (!rows || rows->empty()) return;
    out << "\nCosts by " << heading << ":\n";
    out.flush();
    output::Table t(ctx.io, {nameColumn, "Cost", "Requests", "Tokens"});
    for (const auto& row : *rows) {
      t.append({name(row), dollars(row.CostUSD), std::to_string(row.Requests), std::to_string(row.Tokens)});
    }
    t.render();
  };
  // The period heading is text from the command line, so it passes through OutsideText, while the
  // other two headings are literals.
  breakdown(r.ByPeriod, output::OutsideText(ctx.io, o.period), "Period", [](const auto& p) { return p.Period; });
  breakdown(r.ByInstance, "instance", "Instance", [](const auto& i) { return i.InstanceName; });
  // Long model names keep their end: a name of 50 bytes loses its first 10.
  breakdown(r.ByModel, "model", "Model", [](const auto& m) { return lastBytes(m.Model, 40); });
}

void runAiCostsMeMode(const RunContext& ctx, const AiCostsOptions& o) {
  api::MeAiUsageFilters f;
  // The help text also offers week and month, which belong to the staff view. Here they become day
  // without an error, while `ai-usage` rejects them.
  f.Period = o.period == "day" || o.period == "hour" ? o.period : "day";
  f.From = o.from;
  f.To = o.to;
  f.Days = o.days;
  f.InstanceID = o.instance;
  const api::MeAiCostsResponse r = fetchUsage(ctx, f);
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  renderAiUsageTable(ctx.io, &r);
}

// The date check comes first, so a bad range fails before the caller lookup and the fetch are
// made.
void runAiCosts(const RunContext& ctx, const AiCostsOptions& o) {
  validateDateRange(o.from, o.to);
  if (ownScope(ctx)) {
    runAiCostsMeMode(ctx, o);
  } else {
    runAiCostsAdminMode(ctx, o);
  }
}

// ---- ai-requests ----

void printRequestCount(const RunContext& ctx, std::size_t n) {
  // The count is the number of entries received, which need not be all that the service holds.
  ctx.io.out() << fmt::format("\n{} request(s) shown\n", n);
  ctx.io.out().flush();
}

// A dash marks a value the service did not send; a count of zero that was sent prints as "0".
std::string optionalCount(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string optionalMs(const std::optional<std::int64_t>& v) { return v ? fmt::format("{}ms", *v) : "-"; }

void noRequests(const RunContext& ctx) {
  ctx.io.out() << "No AI requests found.\n";
  ctx.io.out().flush();
}

// Each entry may lack tokens, cost or latency. Those cells fall back to a dash, so an incomplete
// request still gets its row.
void runAiRequestsAdminMode(const RunContext& ctx, const std::string& instance) {
  std::vector<api::AiRequestEntry> list;
  try {
    list = api::ListAiRequests(*ctx.client, instance);
  } catch (...) {
    wrapError("failed to list AI requests", std::current_exception());
  }
  if (list.empty()) return noRequests(ctx);
  if (ctx.json) {
    output::PrintJSON(ctx.io, list);
    return;
  }
  output::Table t(ctx.io, {"Time", "Instance", "User", "Model", "Tokens", "Cost", "Latency", "Status"});
  for (const auto& e : list) {
    // The model that answered wins over the one asked for, which stands in when ModelUsed is
    // empty. The cut to 30 bytes comes before the markers below are appended, so a long name
    // cannot push them out.
    std::string model = lastBytes(e.ModelUsed.empty() ? e.ModelRequested : e.ModelUsed, 30);
    // The markers depend on an exact match of the virtual model name; any other name leaves the
    // model unmarked.
    if (e.VirtualModel == "vandu-ai-fallback") {
      model += " ↩ fallback";
    } else if (e.VirtualModel == "vandu-ai-heartbeat") {
      model += " (hb)";
    } else if (e.VirtualModel == "vandu-ai-sub") {
      model += " (sub)";
    }
    // A missing cost shows as a dash, a cost of zero as $0.0000.
    t.append({requestTime(e.CreatedAt), e.InstanceName, e.Username, model, optionalCount(e.TotalTokens),
              e.CostUSD ? dollars(*e.CostUSD) : "-", optionalMs(e.LatencyMs), std::to_string(e.StatusCode)});
  }
  t.render();
  printRequestCount(ctx, list.size());
}

// The columns differ from the staff table: there is no instance, user or upstream model, and the
// cost is a plain number of cents, so it needs no fallback.
void runAiRequestsMeMode(const RunContext& ctx, const std::string& instance) {
  api::MeAiRequestsFilters f;
  f.InstanceID = instance;
  // Asks for 50 entries per page, and the list is fetched with a single call.
  f.PerPage = 50;
  std::vector<api::MeAiRequestEntry> list;
  try {
    list = api::ListMeAiRequests(*ctx.client, f);
  } catch (...) {
    wrapError("failed to list AI requests", std::current_exception());
  }
  if (list.empty()) return noRequests(ctx);
  if (ctx.json) {
    output::PrintJSON(ctx.io, list);
    return;
  }
  output::Table t(ctx.io, {"Time", "Virtual model", "Tokens", "Cached", "Spend", "Latency", "Status"});
  for (const auto& e : list) {
    // Tokens and Cached treat zero differently: a token count of 0 prints as "0", while cached
    // tokens show a dash both when absent and when 0.
    t.append({requestTime(e.CreatedAt), e.VirtualModel.empty() ? "—" : e.VirtualModel, optionalCount(e.TotalTokens),
              e.CacheReadTokens && *e.CacheReadTokens > 0 ? std::to_string(*e.CacheReadTokens) : "-",
              fmtCents(e.CostCents), optionalMs(e.LatencyMs), std::to_string(e.StatusCode)});
  }
  t.render();
  printRequestCount(ctx, list.size());
}

// ---- ai-usage ----

struct AiUsageOptions {
  // These defaults are stated again in newAiUsageCmd and have to agree with the flags there.
  int days = 30;
  std::string from;
  std::string to;
  std::string period = "day";
  std::string date;
  std::vector<std::string> virtualModels;
  std::string instance;
};

// Checks period and days before the request, so a wrong value costs no call. JSON mode prints the
// reply unsorted and with its zero buckets, as the sorting and skipping happen in
// renderAiUsageTable.
void runAiUsage(const RunContext& ctx, const AiUsageOptions& o) {
  if (o.period != "day" && o.period != "hour") {
    throw Error(fmt::format("invalid --period {} (must be day or hour)", base::quote(o.period)));
  }
  // Both ends are allowed: 1 and 90 pass, 0 and 91 fail. The check also runs when dates are given;
  // the default of 30 then passes it.
  if (o.days < 1 || o.days > 90) throw Error(fmt::format("--days must be between 1 and 90 (got {})", o.days));
  // All the filters are handed over together, the days next to any dates; nothing here decides
  // which of them wins.
  api::MeAiUsageFilters f;
  f.Period = o.period;
  f.From = o.from;
  f.To = o.to;
  f.Days = o.days;
  f.Date = o.date;
  f.VirtualModels = o.virtualModels;
  f.InstanceID = o.instance;
  const api::MeAiCostsResponse r = fetchUsage(ctx, f);
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  renderAiUsageTable(ctx.io, &r);
}

}  // namespace

cli::CommandPtr newAiCostsCmd() {
  // The flags keep raw pointers into this object, and the run callback's copy of the shared
  // pointer keeps it alive after this function returns. Without that capture the pointers would
  // dangle before parsing starts.
  auto o = std::make_shared<AiCostsOptions>();
  auto cmd = cli::Command::make({
      .use = "ai-costs",
      .short_ = "Show AI cost summaries (yours, or fleet-wide for admins)",
      .long_ = "Show AI cost summaries.\n\n"
               "Admin and support keys see a fleet-wide breakdown by period, instance and model (provider\n"
               "cost in US dollars). Everyone else sees their own spend, segmented by virtual model: the\n"
               "same data as the budget chart on the web and the OpenClaw skill vandu-ai-requests.",
      .run = [o](cli::Command&, const cli::Args&) { runAiCosts(runContext(), *o); },
  });
  auto& f = cmd->flags();
  f.intVar(&o->days, "days", "", 30, "Number of days to look back (max 365 for admins, 90 for users)");
  f.stringVar(&o->period, "period", "", "day", "Grouping period: day, week, month (admin) or day, hour (user)");
  f.stringVar(&o->instance, "instance", "", "", "Filter by instance name or ID");
  f.stringVar(&o->from, "from", "", "", "Start date (YYYY-MM-DD), used with --to instead of --days");
  f.stringVar(&o->to, "to", "", "", "End date (YYYY-MM-DD), used with --from instead of --days");
  return cmd;
}

cli::CommandPtr newAiRequestsCmd() {
  auto instance = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = "ai-requests",
      .short_ = "List your AI requests (or fleet-wide, for admins)",
      .long_ = "List recent AI requests.\n\n"
               "Admin and support keys get a fleet-wide view across all instances. Everyone else sees\n"
               "only their own requests, with post-margin costs and without raw upstream model names.",
      .run =
          [instance](cli::Command&, const cli::Args&) {
            // The context is built when the command runs, not when it is registered, and the same
            // one serves the caller lookup and the listing.
            RunContext ctx = runContext();
            if (ownScope(ctx)) {
              runAiRequestsMeMode(ctx, *instance);
            } else {
              runAiRequestsAdminMode(ctx, *instance);
            }
          },
  });
  // The raw pointer stays valid because the run callback above holds a share of the string.
  cmd->flags().stringVar(instance.get(), "instance", "", "", "Filter by instance ID");
  return cmd;
}

cli::CommandPtr newAiUsageCmd() {
  auto o = std::make_shared<AiUsageOptions>();
  auto cmd = cli::Command::make({
      .use = "ai-usage",
      .short_ = "Show your AI spending over time",
      .long_ = "Show your AI spending over time, per time bucket and virtual model.\n\n"
               "Shows the last 30 days by default. Use --period hour --date YYYY-MM-DD to drill into one\n"
               "day hour by hour. --virtual-model and --instance compose with the date window.\n\n"
               "Prices are post-margin, and only virtual model names (vandu-ai, vandu-ai-fallback,\n"
               "vandu-ai-sub …) are printed.",
      .run = [o](cli::Command&, const cli::Args&) { runAiUsage(runContext(), *o); },
  });
  auto& f = cmd->flags();
  f.intVar(&o->days, "days", "", 30, "Number of days to look back (1–90)");
  f.stringVar(&o->from, "from", "", "", "Start date YYYY-MM-DD (overrides --days)");
  f.stringVar(&o->to, "to", "", "", "End date YYYY-MM-DD (overrides --days)");
  f.stringVar(&o->period, "period", "", "day", "Bucket period: day or hour");
  f.stringVar(&o->date, "date", "", "", "When --period=hour, the day to drill into (YYYY-MM-DD)");
  // Repeated flags collect in the vector, which is empty by default and then names no model to
  // filter by.
  f.stringSliceVar(&o->virtualModels, "virtual-model", "", {}, "Filter by virtual model (repeatable)");
  f.stringVar(&o->instance, "instance", "", "", "Filter by instance ID");
  return cmd;
}

}  // namespace vandu::commands
