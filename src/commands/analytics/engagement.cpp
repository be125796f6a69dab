// `vandu engagement-metrics` (cohort retention, stickiness, value funnel, dormant subscribers)
// and `vandu budget-analytics` (how the users' AI budget was spent over a window). Both fetch
// what the service computes and print it whole as JSON or as a short text summary.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/analytics/analytics.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Turns two analytics answers of the service into terminal output. Each command builds a
// RunContext, makes one API call, wraps a failure with what was being fetched, and then either
// prints the whole response as JSON or formats it as text. runEngagementMetrics hands the text
// form to renderEngagementText, while runBudgetAnalytics formats in place with the output helpers.
// newBudgetAnalyticsCmd ties the flags to a shared BudgetOptions, which parsing fills before the
// run action reads it.
std::string rule60() {
  std::string r;
  // The line character takes several bytes in UTF-8, so it is appended as a string; the
  // std::string fill constructor repeats a single char only.
  for (int i = 0; i < 60; ++i) r += "─";
  return r;
}


}  // namespace

// Lists in the response can be missing as well as empty, so each is tested before it is
// dereferenced.
void renderEngagementText(base::IO& io, const api::EngagementMetricsResponse& m) {
  auto& out = io.out();
  const std::string rule = output::Gray.render(rule60(), io.color());
  auto title = [&io](const char* t) { return output::Bold.render(t, io.color()); };
  // Text that came from the service passes through OutsideText before it is printed; a string
  // field added to this report needs the same.
  auto shown = [&io](const std::string& t) { return output::OutsideText(io, t); };

  out << fmt::format("\n{}\n", title("Engagement Metrics"));
  out << fmt::format("Generated {} · cached at {}\n\n", shown(m.GeneratedAt), shown(m.CachedAt));

  const auto& st = m.Stickiness;
  out << title("Stickiness") << "\n" << rule << "\n";
  out << fmt::format("  DAU {} · WAU {} · MAU {}\n", st.DAU, st.WAU, st.MAU);
  out << cformat("  DAU/MAU ratio: %.3f\n", st.DAUMAURatio);
  if (st.Series && !st.Series->empty()) {
    // back() is undefined on an empty list, hence the test above. Nothing is sorted here, so
    // "latest" holds only if the series arrives in date order.
    const auto& last = st.Series->back();
    out << fmt::format("  Series: {} days, latest {} = {} active\n", st.Series->size(), shown(last.Date),
                       last.ActiveUsers);
  }

  const auto& vf = m.ValueFunnel;
  out << fmt::format("\n{}\n", title("Value Funnel")) << rule << "\n";
  out << fmt::format("  Cohort: {} → {} ({} users)\n", shown(vf.CohortWindow.From), shown(vf.CohortWindow.To),
                     vf.CohortWindow.Size);
  if (vf.Steps) {
    for (const auto& s : *vf.Steps) {
      // RatePct is printed as it stands, so 42.5 becomes "42.5%" with no scaling by 100. The cast
      // makes the argument match %lld, since a printf format does not adapt to its argument's
      // type.
      out << "  " << base::padRight(shown(s.Step), 15)
          << cformat(" %5lld  (%5.1f%%)\n", static_cast<long long>(s.Count), s.RatePct);
    }
  }

  const auto& cr = m.CohortRetention;
  out << fmt::format("\n{}\n", title("Cohort Retention")) << rule << "\n";
  if (!cr.Cohorts || cr.Cohorts->empty()) {
    out << "  (no cohorts in window)\n";
  } else {
    out << fmt::format("  {} cohorts × {} weeks (timezone {})\n", cr.Cohorts->size(), cr.Weeks, shown(cr.Timezone));
    for (const auto& c : *cr.Cohorts) {
      out << "  " << shown(c.SignupWeek) << cformat("  size=%-4lld  ", static_cast<long long>(c.Size));
      if (c.RetentionPct) {
        // A week without a value prints a dot instead of 0, so it can't be mistaken for a week in
        // which nobody came back.
        for (const auto& v : *c.RetentionPct) out << (v ? cformat("%4.0f ", *v) : std::string("  · "));
      }
      out << "\n";
    }
  }

  const auto& ds = m.DormantSubscribers;
  out << fmt::format("\n{}\n", title("Dormant Subscribers")) << rule << "\n";
  out << fmt::format("  Threshold: {} days\n", ds.ThresholdDays);
  out << fmt::format("  Paying:        {}  (€{} MRR at risk)\n", ds.Paying.Count, ds.Paying.MRRAtRiskEUR);
  out << fmt::format("  Voucher:       {}\n", ds.Voucher.Count);
  out << fmt::format("  Grandfathered: {}\n", ds.Grandfathered.Count);
  if (ds.Paying.Users && !ds.Paying.Users->empty()) {
    const auto& users = *ds.Paying.Users;
    out << "\n  " << title("Top dormant payers:") << "\n";
    // At most ten rows are listed and the rest are only counted: 14 users give 10 rows and "4
    // more", while 10 or fewer leave that line out.
    const std::size_t shownCount = std::min<std::size_t>(users.size(), 10);
    for (std::size_t i = 0; i < shownCount; ++i) {
      const auto& u = users[i];
      // A user with no DaysInactive value is shown as "never" rather than as 0 days.
      const std::string days = u.DaysInactive ? fmt::format("{} days", *u.DaysInactive) : "never";
      out << "    " << base::padRight(shown(u.Username), 30) << " " << days << "\n";
    }
    if (users.size() > shownCount) {
      out << fmt::format("    … {} more (use -o json for full list)\n", users.size() - shownCount);
    }
  }
  out << "\n";
  out.flush();
}

void runEngagementMetrics(cli::Command&, const cli::Args&) {
  RunContext ctx = runContext();
  api::EngagementMetricsResponse m;
  try {
    m = api::GetEngagementMetrics(*ctx.client);
  } catch (...) {
    // Nothing below checks whether m was filled, so this relies on wrapError throwing; if it
    // returned, an empty response would be shown as real figures.
    wrapError("failed to fetch engagement metrics", std::current_exception());
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, m);
    return;
  }
  renderEngagementText(ctx.io, m);
}

// ---- budget-analytics ---------------------------------------------------------------------------

namespace {

// Values of the command's flags. An empty string means the flag was not given, and the default of
// 30 days is repeated where the flag is registered, so change both together.
struct BudgetOptions {
  int days = 30;
  std::string state;
  std::string from;
  std::string to;
};

void runBudgetAnalytics(const RunContext& ctx, const BudgetOptions& opts) {
  // The dates are checked before the request, so a range refused here never reaches the service.
  // The call's only way to refuse is to throw, as no result is read.
  validateDateRange(opts.from, opts.to);
  api::BudgetAnalyticsResponse r;
  try {
    // The day count is sent even when from and to are set; which of them wins is not decided here.
    r = api::GetBudgetAnalytics(*ctx.client, opts.days, opts.state, opts.from, opts.to);
  } catch (...) {
    wrapError("failed to fetch budget analytics", std::current_exception());
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  auto& out = ctx.io.out();
  out << "\n";
  // Flushed before an output helper takes over, so that text written here is already out when the
  // helper writes. The two table headings below do the same.
  out.flush();
  const auto& s = r.Summary;
  output::KeyValue(ctx.io, "Total User Spend", euros(s.TotalUserSpendEUR));
  output::KeyValue(ctx.io, "Paid Spend", euros(s.PaidSpendEUR));
  output::KeyValue(ctx.io, "Free Spend", euros(s.FreeSpendEUR));
  output::KeyValue(ctx.io, "Provider Cost", euros(s.ProviderCostEUR));
  output::KeyValue(ctx.io, "Margin", euros(s.MarginEUR));
  output::KeyValue(ctx.io, "Total Users", std::to_string(s.TotalUsers));
  // The period comes from the response, not from opts.days, so it shows the window the service
  // reports.
  output::KeyValue(ctx.io, "Period", fmt::format("Last {} days", s.PeriodDays));
  // A missing or empty breakdown drops its heading along with the table.
  if (r.ByUserState && !r.ByUserState->empty()) {
    out << "\nSpend by user state:\n";
    out.flush();
    output::Table t(ctx.io, {"State", "Users", "Total Spend", "Paid", "Free"});
    for (const auto& st : *r.ByUserState) {
      t.append({st.State, std::to_string(st.UserCount), euros(st.TotalSpendEUR), euros(st.PaidSpendEUR),
                euros(st.FreeSpendEUR)});
    }
    t.render();
  }
  if (r.TopConsumers && !r.TopConsumers->empty()) {
    out << "\nTop consumers:\n";
    out.flush();
    output::Table t(ctx.io, {"Username", "Total Spend", "Paid", "Free", "Provider Cost", "Requests"});
    for (const auto& c : *r.TopConsumers) {
      t.append({c.Username, euros(c.TotalSpendEUR), euros(c.PaidSpendEUR), euros(c.FreeSpendEUR),
                euros(c.ProviderCostEUR), std::to_string(c.Requests)});
    }
    t.render();
  }
}

}  // namespace

cli::CommandPtr newBudgetAnalyticsCmd() {
  // The flags keep raw pointers into this object after the function returns. The copy of the
  // shared pointer captured by the run action keeps it alive as long as that action exists.
  auto opts = std::make_shared<BudgetOptions>();
  auto cmd = cli::Command::make({
      .use = "budget-analytics",
      .short_ = "Show budget analytics (admin/support)",
      .long_ = "Display budget analytics: spend breakdown by user state, top consumers, and margin.",
      .run = [opts](cli::Command&, const cli::Args&) { runBudgetAnalytics(runContext(), *opts); },
  });
  auto& f = cmd->flags();
  f.intVar(&opts->days, "days", "", 30, "Number of days to look back (max 365)");
  f.stringVar(&opts->state, "state", "", "", "Filter by user state: subscribed, voucher, grandfathered, registered");
  f.stringVar(&opts->from, "from", "", "", "Start date (YYYY-MM-DD), used with --to instead of --days");
  f.stringVar(&opts->to, "to", "", "", "End date (YYYY-MM-DD), used with --from instead of --days");
  return cmd;
}

}  // namespace vandu::commands
