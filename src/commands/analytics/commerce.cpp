// The staff's money-flow reports: `payments` (the payment provider's charges), `purchases`
// (AI-budget top-ups), `subs` (subscription events with a detail text per kind) and
// `revenue-history` (net revenue per day). Each is one GET and one table or JSON document.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include <memory>

#include "api/billing.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "commands/analytics/analytics.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Fetches one kind of money report for a lookback window and prints it as JSON, a table with a
// closing line, or a sentence saying there was nothing. Each command factory hands its texts,
// default window and run function to windowCommand, which connects the flag to that function. The
// run functions share one order: fetch wraps errors, JSON mode returns early, an empty list
// returns next, and the table comes last. The window in the messages is the one the reply reports,
// which can differ from the number on the command line. The subscription report also builds a
// detail text from the event's kind, skipping optional parts that are absent.
std::string formatEventDetails(const api::SubscriptionEvent& e) {
  std::vector<std::string> parts;
  if (e.Type == "new_subscription") {
    // The price is rounded to whole euros, with exact halves going to the even number: 19 gives
    // €19/mo, and 18.5 gives €18/mo.
    parts.push_back(cformat("€%.0f/mo", e.PlanPriceEUR));
    parts.push_back(cformat("bonus €%.2f", e.WelcomeBonusEUR));
    if (e.Grandfathered) parts.push_back("grandfathered");
    if (e.SmokeTest) parts.push_back("smoke-test");
    // The comparison is with exactly zero; even a very small margin leaves the label out.
    if (e.AIMarginPercent == 0) parts.push_back("cost-exempt");
    if (!e.ReferredBy.empty()) parts.push_back("ref: " + e.ReferredBy);
    if (!e.InviteNote.empty()) parts.push_back("note: " + e.InviteNote);
  } else if (e.Type == "cancellation") {
    if (!e.EndsAt.empty()) {
      // An end date that does not parse is dropped without a message, and the budget part below is
      // still shown. The day is the local one, so it can differ from the date written in the
      // stamp.
      if (auto t = base::tryParseRFC3339(e.EndsAt)) {
        parts.push_back("active until " + base::formatClock(base::inLocal(*t), "%b %d"));
      }
    }
    parts.push_back(cformat("budget €%.2f", e.AIBudgetEUR));
  } else if (e.Type == "top_up" || e.Type == "auto_top_up") {
    // A top-up of 20 with a bonus of 2 and a balance of 25.5 reads "€20.00, +€2.00 bonus, balance
    // €25.50". Without a bonus the middle part is missing.
    parts.push_back(cformat("€%.2f", e.AmountEUR));
    // The test uses the bonus in cents, the text the separate euro field, so both have to be
    // filled for a sensible result.
    if (e.BonusCents > 0) parts.push_back(cformat("+€%.2f bonus", e.BonusEUR));
    parts.push_back(cformat("balance €%.2f", e.AIBudgetEUR));
  } else if (e.Type == "voucher_redemption") {
    parts.push_back(cformat("€%.2f budget", e.BudgetEUR));
    parts.push_back(fmt::format("{}d", e.DurationDays));
    if (!e.VoucherNote.empty()) parts.push_back("note: " + e.VoucherNote);
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

namespace {

// The names compared here must match those in formatEventDetails. A kind that is unknown to both
// still gets a row, with its raw name as the type and no details.
std::string eventTypeLabel(const std::string& type) {
  if (type == "new_subscription") return "New Sub";
  if (type == "cancellation") return "Cancel";
  if (type == "top_up") return "Top-Up";
  if (type == "auto_top_up") return "Auto Top-Up";
  if (type == "voucher_redemption") return "Voucher";
  return type;
}

// Writes the text as given, so the caller supplies the newline. The closing lines begin with one
// as well, to leave a gap below the table.
void line(const RunContext& ctx, const std::string& text) {
  ctx.io.out() << text;
  ctx.io.out().flush();
}

// The day of a revenue row ("2026-03-05") as "Mar 05", without a change of zone; the zero date
// ("Jan 01") when it does not read.
std::string revenueDay(const std::string& period) {
  // A bare date does not parse as RFC 3339, so midnight UTC is added. Converting to local time
  // would show 2026-03-05 as Mar 04 west of UTC, which is why inLocal is not called here.
  if (auto t = base::tryParseRFC3339(period + "T00:00:00Z")) return base::formatClock(*t, "%b %d");
  return "Jan 01";
}

// Runs the callable and returns its result, adding the context to whatever it throws. The return
// type is taken from the callable, so one helper serves all four replies.
template <class F>
auto fetch(const char* context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    // Nothing is returned after this call, so wrapError must leave by throwing.
    wrapError(context, std::current_exception());
  }
}

void runPayments(const RunContext& ctx, int hours) {
  const auto r = fetch("failed to get payments", [&] { return api::GetPayments(*ctx.client, hours); });
  // Comes before the check for an empty list, so JSON mode prints a document even when there are
  // no payments.
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  if (!r.Payments || r.Payments->empty()) return line(ctx, fmt::format("No payments in the last {} hours.\n", r.Hours));
  output::Table t(ctx.io, {"Time", "User", "Kind", "Amount", "Currency", "Stripe ID"});
  for (const auto& p : *r.Payments) {
    // The amount has no currency sign, since the currency has its own column. An empty user name
    // becomes a dash to keep the cell filled.
    t.append({requestTime(p.CreatedAt), p.Username.empty() ? "-" : p.Username, p.Kind, cformat("%.2f", p.AmountEUR),
              p.Currency, p.StripeChargeID});
  }
  t.render();
  // Counts the rows received; the reply carries no separate total that is used here.
  line(ctx, fmt::format("\n{} payments (last {} hours)\n", r.Payments->size(), r.Hours));
}

void runPurchases(const RunContext& ctx, int hours) {
  const auto r = fetch("failed to get purchases", [&] { return api::GetPurchases(*ctx.client, hours); });
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  if (!r.Purchases || r.Purchases->empty()) {
    return line(ctx, fmt::format("No purchases in the last {} hours.\n", r.Hours));
  }
  output::Table t(ctx.io, {"Time", "User", "Amount", "Bonus", "Balance", "Stripe ID"});
  for (const auto& p : *r.Purchases) {
    // All three amounts are printed in euros, and the balance is the one after the purchase. An
    // empty payment ID shows as a dash.
    t.append({requestTime(p.OccurredAt), p.Username, cformat("€%.2f", p.AmountEUR), cformat("€%.2f", p.BonusEUR),
              cformat("€%.2f", p.BalanceAfterEUR), p.StripePaymentID.empty() ? "-" : p.StripePaymentID});
  }
  t.render();
  line(ctx, fmt::format("\n{} purchases (last {} hours)\n", r.Purchases->size(), r.Hours));
}

void runSubs(const RunContext& ctx, int hours) {
  const auto r =
      fetch("failed to get subscription events", [&] { return api::GetSubscriptionEvents(*ctx.client, hours); });
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  if (!r.Events || r.Events->empty()) {
    return line(ctx, fmt::format("No subscription events in the last {} hours.\n", r.Hours));
  }
  output::Table t(ctx.io, {"Time", "Type", "User", "State", "Details"});
  for (const auto& e : *r.Events) {
    // The payment mark is joined to the user's state instead of having a column, so a subscribed
    // user with a payment reads "subscribed [pay]".
    t.append({requestTime(e.OccurredAt), eventTypeLabel(e.Type), e.Username, e.UserState + (e.HasPayment ? " [pay]" : ""),
              formatEventDetails(e)});
  }
  t.render();
  line(ctx, fmt::format("\n{} events (last {} hours)\n", r.Events->size(), r.Hours));
}

void runRevenueHistory(const RunContext& ctx, int days) {
  const auto r = fetch("failed to get revenue history", [&] { return api::GetRevenueHistory(*ctx.client, days); });
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  if (!r.ByPeriod || r.ByPeriod->empty()) {
    return line(ctx, fmt::format("No revenue recorded in the last {} days.\n", r.Days));
  }
  output::Table t(ctx.io, {"Date", "Subs (€)", "Top-ups (€)", "Refunds (€)", "Total (€)"});
  for (const auto& d : *r.ByPeriod) {
    // Refunds arrive as an amount to take away: 100 from subscriptions and 50 from top-ups with 20
    // refunded give 130. A day with more refunds than income comes out negative.
    const double total = d.SubscriptionRevenueEUR + d.TopupRevenueEUR - d.RefundedEUR;
    t.append({revenueDay(d.Period), cformat("%.2f", d.SubscriptionRevenueEUR), cformat("%.2f", d.TopupRevenueEUR),
              cformat("%.2f", d.RefundedEUR), cformat("%.2f", total)});
  }
  t.render();
  const auto& s = r.Summary;
  // The footer uses the service's summary and not a sum of the rows. The cast to long long is
  // needed because %lld requires exactly that type in a variadic call.
  std::string footer = cformat("\nSubs €%.2f · Top-ups €%.2f · Refunds €%.2f · Total €%.2f over %lld days",
                               s.TotalSubscriptionRevenueEUR, s.TotalTopupRevenueEUR, s.TotalRefundedEUR,
                               s.TotalRevenueEUR, static_cast<long long>(r.Days));
  // The note appears when the service says its amounts are net. The rate is a fraction, so 0.19 is
  // multiplied by 100 and printed as 19%.
  if (r.AmountsAreNet) {
    footer += cformat(" (net of VAT & refunds, subs assume %.0f%% VAT)", 100 * r.SubscriptionVATRateAssumed);
  }
  line(ctx, footer + "\n");
}

// A report with one integer flag (the lookback window) that is sent as it is.
cli::CommandPtr windowCommand(cli::CommandSpec spec, const char* flag, int def, const char* help,
                              void (*run)(const RunContext&, int)) {
  // One integer is shared by the flag, which writes it through a raw pointer, and the run
  // callback, which owns a share and so keeps it alive.
  auto value = std::make_shared<int>(def);
  // The callback must be set before the next line moves spec into the command. The value is read
  // when the command runs, after the flag has been parsed.
  spec.run = [value, run](cli::Command&, const cli::Args&) { run(runContext(), *value); };
  auto cmd = cli::Command::make(std::move(spec));
  cmd->flags().intVar(value.get(), flag, "", def, help);
  return cmd;
}

}  // namespace

// The limit of 720 hours is stated in the help text and not checked here; the number goes to the
// service as typed.
cli::CommandPtr newPaymentsCmd() {
  return windowCommand({.use = "payments",
                       .short_ = "Show recent Stripe charges (subscriptions + top-ups)",
                       .long_ = "Fetches the Stripe charges of the last N hours (up to 720, i.e. 30 days): recurring\n"
                                "subscription charges and one-time AI budget top-ups alike."},
                      "hours", 24, "Lookback window in hours (max 720 = 30 days)", runPayments);
}

cli::CommandPtr newPurchasesCmd() {
  return windowCommand({.use = "purchases",
                       .short_ = "Show recent AI budget purchases (top-ups)",
                       .long_ = "Fetches AI budget top-up purchases from the last N hours."},
                      "hours", 24, "Lookback window in hours (max 168)", runPurchases);
}

cli::CommandPtr newSubsCmd() {
  return windowCommand({.use = "subs",
                       .short_ = "Show recent subscription events (new subs, cancellations, top-ups, vouchers)",
                       .long_ = "Fetches subscription-related events from the last N hours. Useful for monitoring "
                                "revenue events via cron."},
                      "hours", 24, "Lookback window in hours (max 168)", runSubs);
}

// This window is in days, not hours. windowCommand does not know the unit, so the flag name, the
// help text and the run function have to agree on it.
cli::CommandPtr newRevenueHistoryCmd() {
  return windowCommand({.use = "revenue-history",
                       .short_ = "Daily subscription + top-up revenue from pay_charges (NET)",
                       .long_ = "Daily revenue, each day split into subscription charges and one-time top-ups, net of\n"
                                "VAT and refunds. Top-up net amounts are exact; subscription net amounts assume a flat\n"
                                "19% tax-inclusive VAT rate."},
                      "days", 365, "Lookback window in days (max 365)", runRevenueHistory);
}

}  // namespace vandu::commands
