// `billing`: one user's subscription, AI budget and trial, read and changed by staff through the
// admin billing paths. Setting a balance and extending a trial pass the approval gate.
#include "commands/billing/billing.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "api/billing.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/commands.hpp"
#include "commands/users/users.hpp"
#include "gate/approval.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Indexed by month number minus one, so the order must stay January to December. The names are
// fixed here, which keeps the output in English whatever the locale is.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Stands in for a stamp that does not parse, so the date helpers below can return text instead of
// failing.
constexpr std::int64_t kZeroTimeUnix = -62135596800;  // 0001-01-01T00:00:00Z

// printf's "%.<d>f": the exact value rounded half to even.
std::string fixed(double v, int decimals) {
  // snprintf is given the buffer's size, so a longer result is cut to 63 characters and a
  // terminator instead of running past the end.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The escapes are the UTF-8 bytes of the euro sign. The sign of a negative amount comes after it:
// -1.5 gives €-1.50.
std::string euroAmount(double v) { return "\xe2\x82\xac" + fixed(v, 2); }

// The stamp in the local zone, or the zero time there when it does not parse.
base::Time localTime(std::string_view rfc3339) {
  // A failed parse is not reported to the caller. Code that wants other wording for a bad stamp
  // has to call tryParseRFC3339 itself first, as runBillingShow does for the welcome bonus.
  const auto t = base::tryParseRFC3339(rfc3339);
  return base::inLocal(t ? *t : base::Time{.unixSeconds = kZeroTimeUnix});
}

// The clock's month is 1 to 12 and the table starts at 0, hence the minus one. stoi reads in base
// ten, so a leading zero does no harm: "09" gives 9, then index 8, "Sep".
std::string month(const base::Time& t) { return kMonthNames[std::stoi(base::formatClock(t, "%m")) - 1]; }

// Go's strconv.ParseFloat for the decimal forms people type: no blanks around, all consumed.
std::optional<double> parseFloat(const std::string& text) {
  // strtod skips leading blanks by itself, so they have to be refused here. Trailing ones are
  // caught below, where the end pointer stops short of the text's end.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // For "12abc" strtod stops after the 2, so the end pointer differs and the text is refused. The
  // words "inf" and "nan" do pass here, which is why eurosToCents tests for a finite value.
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// Go's strconv.Atoi: an optional sign and decimal digits, within range.
std::optional<long long> parseInt(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Reached with nothing left to read for an empty text or a lone sign. Without this test both
  // would come back as 0.
  if (i == text.size()) return std::nullopt;
  long long n = 0;
  for (; i < text.size(); ++i) {
    // The size of n is tested before the next digit is added. At most 1000000000000 goes into the
    // multiplication, so n stays near ten trillion and cannot overflow a long long.
    if (text[i] < '0' || text[i] > '9' || n > 1000000000000LL) return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

// Runs fn and hands back its result, adding the context to whatever it throws. Nothing is returned
// after the catch, so this relies on wrapError always throwing.
template <class Fn>
auto wrapped(const char* context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    wrapError(context, std::current_exception());
  }
}

}  // namespace

// Turns a typed euro amount into whole cents, or throws a message that names the rule in force.
// With `positive` zero is refused, as for a credit; without it zero is accepted, so a balance can
// be set to nothing.
std::int64_t eurosToCents(const std::string& text, bool positive) {
  const auto v = parseFloat(text);
  const char* rule = positive ? "a positive number" : "a non-negative number";
  const auto refuse = [&] { return Error(fmt::format("invalid amount: {} (must be {} in EUR)", text, rule)); };
  if (!v || !std::isfinite(*v) || (positive ? !(*v > 0) : *v < 0)) throw refuse();
  // Rounding is needed because most decimal fractions have no exact double: 0.29 * 100 comes out
  // just under 29, and a plain cast would make it 28 cents.
  const double cents = std::round(*v * 100);
  // The largest int64 is about 9.22e18, and casting a double beyond it is undefined, so the limit
  // sits a little below.
  if (cents >= 9.2e18) throw refuse();
  // A credit that rounds to no cent at all would be sent as 0 and reported as done.
  if (positive && cents < 1) throw refuse();
  // For a credit the value is at least 1 by now: "0.004" became 0.4, rounded to 0 and was refused
  // above.
  return static_cast<std::int64_t>(cents);
}

// The day keeps its leading zero here, as in "Mar 05 14:30", so that ledger rows line up.
std::string billingDateTime(std::string_view rfc3339) {
  const base::Time t = localTime(rfc3339);
  return month(t) + base::formatClock(t, " %d %H:%M");
}

// Passing the day through stoi drops its leading zero, giving "Mar 5" where billingDateTime gives
// "Mar 05".
std::string billingDay(std::string_view rfc3339) {
  const base::Time t = localTime(rfc3339);
  return fmt::format("{} {}", month(t), std::stoi(base::formatClock(t, "%d")));
}

// The year goes through a number and is padded to four digits again, so a year below 1000 has the
// same width however the clock format writes it.
std::string billingDate(std::string_view rfc3339) {
  const base::Time t = localTime(rfc3339);
  return fmt::format("{} {}, {:04d}", month(t), base::formatClock(t, "%d"), std::stoi(base::formatClock(t, "%Y")));
}

void runBillingShow(const RunContext& ctx, const std::string& user) {
  const auto s = wrapped("failed to get billing summary", [&] { return api::GetBillingSummary(*ctx.client, user); });
  if (ctx.json) {
    output::PrintJSON(ctx.io, s);
    return;
  }
  std::string bonus = "not credited";
  // Both tests are needed: the stamp may be absent, and one that does not parse would otherwise be
  // shown as a credit in the year 1.
  if (s.WelcomeBonusCreditedAt && base::tryParseRFC3339(*s.WelcomeBonusCreditedAt)) {
    bonus = "credited " + billingDay(*s.WelcomeBonusCreditedAt);
  }
  auto& out = ctx.io.out();
  out << fmt::format("  Subscription:  {}\n", s.ActiveSubscription ? "active" : "inactive");
  out << fmt::format("  AI Budget:     {} ({} cents)\n", euroAmount(s.AIBudgetEUR), s.AIBudgetCents);
  out << fmt::format("  Grandfathered: {}\n", s.Grandfathered ? "yes" : "no");
  out << fmt::format("  Welcome bonus: {}\n", bonus);
}

void runBillingLedger(const RunContext& ctx, const std::string& user, int days) {
  const auto entries =
      wrapped("failed to get billing ledger", [&] { return api::GetBillingLedger(*ctx.client, user, days); });
  if (entries.empty()) {
    ctx.io.out() << "No ledger entries found.\n";
    return;
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, entries);
    return;
  }
  output::Table t(ctx.io, {"Time", "Type", "Amount", "Balance", "Description"});
  for (const auto& e : entries) {
    // A copy, since the entries are const. Underscores become blanks for the table only; the JSON
    // output above keeps the type as received.
    std::string type = e.EntryType;
    for (char& c : type) {
      if (c == '_') c = ' ';
    }
    const std::string amount = (e.AmountCents > 0 ? "+" : "") + euroAmount(e.AmountCents / 100);
    t.append({billingDateTime(e.CreatedAt), output::OutsideText(ctx.io, type), amount,
              euroAmount(static_cast<double>(e.BalanceAfterCents) / 100), output::OutsideText(ctx.io, e.Description)});
  }
  t.render();
  ctx.io.out() << fmt::format("\n{} entries shown\n", entries.size());
}

void runBillingCredit(const RunContext& ctx, const std::string& user, const std::string& amount,
                      const std::string& reason) {
  // Converted before the request, so a refused amount changes nothing on the server.
  const std::int64_t cents = eurosToCents(amount, true);
  const auto r =
      wrapped("failed to credit billing", [&] { return api::CreditBilling(*ctx.client, user, cents, reason); });
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  // Both figures come from the response, so the line reports what the server says it did and not
  // what was typed.
  ctx.io.out() << fmt::format("Credited {} to {}. New balance: {}\n", euroAmount(static_cast<double>(r.Credited) / 100),
                              user, euroAmount(r.NewBalanceEUR));
}

void runBillingSet(const RunContext& ctx, const std::string& user, const std::string& amount,
                   const std::string& reason) {
  // Checked ahead of the gate, so nobody is asked to approve an amount that would then be refused.
  const std::int64_t cents = eurosToCents(amount, false);
  // Declared outside because the gated callback has to return a string. The response leaves it
  // through the reference capture instead.
  api::BillingSetBalanceResponse r;
  wrapped("failed to set balance", [&] {
    return gate::withConfirmation(ctx.client, [&] {
      r = api::SetBillingBalance(*ctx.client, user, cents, reason);
      return std::string();
    }, ctx.clock);
  });
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  ctx.io.out() << fmt::format("Balance updated for {}: {} \u2192 {}\n", user,
                              euroAmount(static_cast<double>(r.OldBalanceCents) / 100), euroAmount(r.NewBalanceEUR));
}

void runBillingCosts(const RunContext& ctx, const std::string& user, int days) {
  const auto r = wrapped("failed to get billing costs", [&] { return api::GetBillingCosts(*ctx.client, user, days); });
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  // Four decimals keep small costs visible: 0.0042 would read 0.00 with two. The period shown is
  // the one in the response.
  ctx.io.out() << fmt::format("Total AI spend: ${} ({} requests, last {} days)\n\n", fixed(r.TotalCostUSD, 4),
                              r.TotalRequests, r.PeriodDays);
  // The breakdown can be absent as well as empty, and it must be tested before it is dereferenced.
  // In both cases the total stands alone.
  if (!r.ByModel || r.ByModel->empty()) return;
  ctx.io.out() << "By model:\n";
  output::Table t(ctx.io, {"Model", "Cost (USD)", "Requests"});
  for (const auto& m : *r.ByModel) {
    t.append({output::OutsideText(ctx.io, m.Model), "$" + fixed(m.CostUSD, 4), std::to_string(m.Requests)});
  }
  t.render();
}

void runBillingExtendTrial(const RunContext& ctx, const std::string& user, const std::string& days) {
  // The day count arrives as text, and parseInt accepts values far above an int. The range test
  // below is what makes the later cast to int lossless.
  const auto n = parseInt(days);
  // A count beyond the request's integer range cannot be sent as typed, so it is refused too.
  if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) {
    throw Error(fmt::format("invalid days: {} (must be a positive integer)", days));
  }
  // The request takes the id found here, not the typed name. The lookup comes before the gate, so
  // a failure in it ends the command before an approval is requested.
  const std::string id = resolveUserExact(ctx, user);
  api::ExtendTrialResponse r;
  wrapped("failed to extend trial", [&] {
    return gate::withConfirmation(ctx.client, [&] {
      r = api::ExtendTrial(*ctx.client, id, static_cast<int>(*n));
      return std::string();
    }, ctx.clock);
  });
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  // A missing or unreadable old end is printed as "none"; billingDate would turn it into a date in
  // the zero year range.
  const bool hadEnd = r.OldFreeAccessUntil && base::tryParseRFC3339(*r.OldFreeAccessUntil);
  ctx.io.out() << fmt::format("Trial extended for {}: {} \u2192 {} (+{} days)\n", output::OutsideText(ctx.io, r.Username),
                              hadEnd ? billingDate(*r.OldFreeAccessUntil) : "none",
                              billingDate(r.NewFreeAccessUntil), r.DaysAdded);
}

// ---- Command tree -------------------------------------------------------------------------------

namespace {

// ExactArgs(1) is what makes args[0] valid. runContext() is called inside the closure, so the
// context is taken when the command runs, not when the tree is built.
cli::CommandPtr userCmd(const char* use, const char* short_, void (*run)(const RunContext&, const std::string&)) {
  return cli::Command::make({
      .use = use,
      .short_ = short_,
      .args = cli::ExactArgs(1),
      .run = [run](cli::Command&, const cli::Args& args) { run(runContext(), args[0]); },
  });
}

cli::CommandPtr daysCmd(const char* use, const char* short_,
                        void (*run)(const RunContext&, const std::string&, int)) {
  // The flag writes through a raw pointer, so the number must outlive this function. The run
  // closure shares ownership and keeps it alive. The 30 here and the flag's default below should
  // change together.
  auto days = std::make_shared<int>(30);
  auto cmd = cli::Command::make({
      .use = use,
      .short_ = short_,
      .args = cli::ExactArgs(1),
      .run = [run, days](cli::Command&, const cli::Args& args) { run(runContext(), args[0], *days); },
  });
  cmd->flags().intVar(days.get(), "days", "", 30, "Number of days to show");
  return cmd;
}

// Shared by credit and set, which differ in their default reason and their run function. The
// amount is passed on as text because each run function applies its own rule for zero.
cli::CommandPtr amountCmd(const char* use, const char* short_, const char* reasonDefault, const char* reasonHelp,
                          void (*run)(const RunContext&, const std::string&, const std::string&,
                                      const std::string&)) {
  auto reason = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = use,
      .short_ = short_,
      .args = cli::ExactArgs(2),
      .run = [run, reason](cli::Command&, const cli::Args& args) { run(runContext(), args[0], args[1], *reason); },
  });
  // The flag holds only a raw pointer to the string; the copy of the shared pointer in the run
  // closure keeps it valid after this function returns.
  cmd->flags().stringVar(reason.get(), "reason", "", reasonDefault, reasonHelp);
  return cmd;
}

cli::CommandPtr newBillingShowCmd() {
  return userCmd("show <username>", "Show billing summary for a user", runBillingShow);
}
cli::CommandPtr newBillingLedgerCmd() {
  return daysCmd("ledger <username>", "Show AI budget history", runBillingLedger);
}
cli::CommandPtr newBillingCreditCmd() {
  return amountCmd("credit <username> <amount_eur>", "Credit AI budget to a user", "Manual credit",
                   "Reason for the credit", runBillingCredit);
}
cli::CommandPtr newBillingSetCmd() {
  return amountCmd("set <username> <amount_eur>", "Set AI budget to an exact amount (requires an approval via browser)",
                   "Manual balance adjustment (admin)", "Reason for the adjustment", runBillingSet);
}
cli::CommandPtr newBillingCostsCmd() {
  return daysCmd("costs <username>", "Show AI cost breakdown by model", runBillingCosts);
}
// Built by hand because its day count is a required argument and not a --days flag, so daysCmd
// does not fit. ExactArgs(2) covers both argument reads.
cli::CommandPtr newBillingExtendTrialCmd() {
  return cli::Command::make({
      .use = "extend-trial <username> <days>",
      .short_ = "Extend a user's trial period by N days (requires an approval via browser)",
      .long_ = "Extend a user's free-access or voucher trial by N days.\n"
               "\n"
               "An active trial is extended from its current end, an expired one from now.\n"
               "Requires an approval in the browser.",
      .example = "  vandu billing extend-trial alice 7\n  vandu billing extend-trial alice 14 -o json",
      .args = cli::ExactArgs(2),
      .run = [](cli::Command&, const cli::Args& args) { runBillingExtendTrial(runContext(), args[0], args[1]); },
  });
}

}  // namespace

cli::CommandPtr newBillingCmd() {
  auto cmd = cli::Command::make({.use = "billing",
                                 .short_ = "Manage user billing & AI budget (admin only)",
                                 .long_ = "View subscription status, AI budget, ledger, and credit users."});
  cmd->addCommand(newBillingShowCmd());
  cmd->addCommand(newBillingLedgerCmd());
  cmd->addCommand(newBillingCreditCmd());
  cmd->addCommand(newBillingSetCmd());
  cmd->addCommand(newBillingCostsCmd());
  cmd->addCommand(newBillingExtendTrialCmd());
  return cmd;
}

}  // namespace vandu::commands
