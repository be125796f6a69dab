// `vandu daily`: the staff's one-screen snapshot of the last 24 hours (fleet, revenue events, AI
// budget, server capacity) as the service computes it; only the paid and free shares are worked
// out here.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdarg>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/analytics/analytics.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "base/error.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Formats amounts and counts, and prints the fleet's daily digest with them. runDaily fetches the
// digest and either dumps it as JSON or passes it to renderDailyText, which writes the sections in
// a fixed order and changes nothing in the data. The printf-style formatter and the euro helper
// are also used by the other analytics reports, so a change in their rounding reaches those tables
// too. Names from the service go through OutsideText when they are written into a line directly,
// while table cells are handed to Table as they are.
std::string euros(double v) { return cformat("€%.2f", v); }

// Formats twice: the first pass writes nothing and measures the length, the second fills a string
// of exactly that size, so there is no fixed limit to the text.
std::string cformat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy, taken before that
  // call. Each list gets its own va_end.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative result means a formatting error and gives an empty string, as does an empty text.
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The extra byte is for the terminator, which lands on the string's own closing null; without it
  // the last character would be cut off.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string formatNumber(std::int64_t n) {
  if (n < 1000) return std::to_string(n);
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to come form whole groups of three. For 12345 that is
    // at i = 2, with 3 digits left, giving 12,345; the i > 0 test prevents a leading comma for
    // 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// Built by appending because the line character takes several bytes in UTF-8, so the string
// constructor that repeats a single char cannot be used.
std::string rule(int width) {
  std::string r;
  for (int i = 0; i < width; ++i) r += "─";
  return r;
}

std::string sectionHead(const std::string& name, bool color) {
  return output::Bold.render(name, color) + "\n" + output::Gray.render(rule(50), color);
}

// A text member of a free-form item, empty when absent or not text.
std::string itemText(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return "";
  auto it = item.find(key);
  // The type is tested before get, which would throw on a number or a null.
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}


// The count is the service's own and is printed even when the list is missing. Items without a
// text under nameKey are skipped, so a count of 3 can stand above two names.
void printRevenueGroup(const base::IO& io, std::ostream& out, const std::string& label, std::int64_t count,
                       const std::optional<std::vector<nlohmann::json>>& items, const char* nameKey) {
  out << fmt::format("  {}:  {}\n", output::Bold.render(label, io.color()), count);
  if (!items) return;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto it = item.find(nameKey);
    if (it == item.end() || !it->is_string()) continue;
    out << fmt::format("    {}\n", output::OutsideText(io, it->get<std::string>()));
  }
}

// generated_at's calendar date in the stamp's own offset; the zero date when it does not read.
std::string digestDate(const std::string& generatedAt) {
  if (auto t = base::tryParseRFC3339(generatedAt)) return base::formatClock(*t, "%Y-%m-%d");
  return "0001-01-01";
}

}  // namespace

void renderDailyText(base::IO& io, const api::DailyMetricsResponse& m) {
  auto& out = io.out();
  out << fmt::format("\n{}\n\n", output::Bold.render(fmt::format("Daily Metrics — {}", digestDate(m.GeneratedAt)), io.color()));

  // Fleet
  out << sectionHead("Fleet", io.color()) << "\n";
  out << fmt::format("  {} instances running\n", m.Fleet.TotalRunning);
  out << fmt::format("  {} active users (sent a message)\n", m.Fleet.ActiveUsersToday);
  std::vector<std::string> states;
  if (m.Fleet.UserStates) {
    // The fixed list sets the order of the states and limits the line to these four. Other states
    // and zero counts are left out, and with none remaining the line is not printed.
    for (const char* state : {"subscribed", "voucher", "grandfathered", "registered"}) {
      auto it = m.Fleet.UserStates->find(state);
      if (it != m.Fleet.UserStates->end() && it->second > 0) states.push_back(fmt::format("{} {}", it->second, state));
    }
  }
  if (!states.empty()) out << fmt::format("  {}\n", fmt::join(states, " · "));

  // Revenue
  const auto& rev = m.Revenue;
  out << "\n" << sectionHead("Revenue (24h)", io.color()) << "\n";
  // All four counts must be zero for the short message. If one is not, every group is printed,
  // including those at 0.
  if (rev.NewSubscriptions.Count == 0 && rev.TopUps.Count == 0 && rev.VoucherRedemptions.Count == 0 &&
      rev.Cancellations.Count == 0) {
    out << "  No revenue events\n";
  } else {
    printRevenueGroup(io, out, "New Subs", rev.NewSubscriptions.Count, rev.NewSubscriptions.Items, "username");
    // Top-ups do not use printRevenueGroup because the heading and each item also carry an amount.
    if (rev.TopUps.Count < 1) {
      out << fmt::format("  {}:  0\n", output::Bold.render("Top-Ups", io.color()));
    } else {
      out << fmt::format("  {}:  {} ({})\n", output::Bold.render("Top-Ups", io.color()), rev.TopUps.Count, euros(rev.TopUps.TotalEUR));
      if (rev.TopUps.Items) {
        for (const auto& item : *rev.TopUps.Items) {
          // An item without a numeric amount keeps its line and shows €0.00, unlike in
          // printRevenueGroup, where an unreadable item is dropped.
          double amount = 0;
          if (item.is_object()) {
            auto it = item.find("amount_eur");
            if (it != item.end() && it->is_number()) amount = it->get<double>();
          }
          out << fmt::format("    {} {}\n", output::OutsideText(io, itemText(item, "username")), euros(amount));
        }
      }
    }
    printRevenueGroup(io, out, "Vouchers", rev.VoucherRedemptions.Count, rev.VoucherRedemptions.Items, "username");
    printRevenueGroup(io, out, "Cancellations", rev.Cancellations.Count, rev.Cancellations.Items, "username");
  }

  // AI budget
  const auto& b = m.AIBudget;
  out << "\n" << sectionHead("AI Budget (24h)", io.color()) << "\n";
  out << fmt::format("  {} user spend · {} requests · {} tokens\n", euros(b.TotalSpendEUR),
                     formatNumber(b.TotalRequests), formatNumber(b.TotalTokens));
  // The shares relate to paid plus free, not to TotalSpendEUR. With 30 paid and 10 free they are
  // 75% and 25%; the test for a positive sum avoids dividing by zero on a day without spend.
  const double sum = b.PaidSpendEUR + b.FreeSpendEUR;
  const double paidShare = sum > 0 ? b.PaidSpendEUR / sum * 100 : 0;
  const double freeShare = sum > 0 ? b.FreeSpendEUR / sum * 100 : 0;
  out << cformat("  Paid: €%.2f (%.0f%%) · Free: €%.2f (%.0f%%)\n", b.PaidSpendEUR, paidShare, b.FreeSpendEUR,
                 freeShare);
  out << cformat("  €%.2f provider cost · €%.2f margin\n", b.ProviderCostEUR, b.MarginEUR);
  out << cformat("  Spend/active user: €%.2f\n", b.SpendPerActiveUser);
  if (b.ByUserState && !b.ByUserState->empty()) {
    out << "\n  " << output::Bold.render("Spend by state:", io.color()) << "\n";
    // Puts the heading out before the table is written below it.
    out.flush();
    output::Table t(io, {"State", "Users", "Total", "Paid", "Free"});
    for (const auto& s : *b.ByUserState) {
      t.append({s.State, std::to_string(s.UserCount), euros(s.TotalSpendEUR), euros(s.PaidSpendEUR),
                euros(s.FreeSpendEUR)});
    }
    t.render();
  }
  if (b.TopConsumers && !b.TopConsumers->empty()) {
    out << "\n  " << output::Bold.render("Top 5 by spend:", io.color()) << "\n";
    out.flush();
    output::Table t(io, {"User", "Total", "Paid", "Requests"});
    // Prints as many consumers as the service sent, in its order; the list is neither sorted nor
    // cut here.
    for (const auto& c : *b.TopConsumers) {
      t.append({c.Username, euros(c.TotalSpendEUR), euros(c.PaidSpendEUR), std::to_string(c.Requests)});
    }
    t.render();
  }

  // Servers
  out << "\n" << sectionHead("Servers", io.color()) << "\n";
  if (m.Servers) {
    for (const auto& s : *m.Servers) {
      // A server without a maximum shows ∞. The mark beside it follows the service's Full flag and
      // is not worked out from the two numbers.
      const std::string max = s.Max ? std::to_string(*s.Max) : "∞";
      const std::string status = s.Full ? output::Red.render("● full", io.color()) : output::Green.render("✓", io.color());
      // The colon joins the name before padding, so it sits right behind it. OutsideText runs
      // first, so the width of 10 is measured on the text that is printed.
      out << fmt::format("  {} {}/{} instances {}\n", base::padRight(output::OutsideText(io, s.Name + ":"), 10), s.Running,
                         max, status);
    }
  }
  out << "\n";
  out.flush();
}

// Takes no flags of its own. The reply is declared outside the try block so that it outlives it,
// and JSON mode returns before any of the text is written.
void runDaily(cli::Command&, const cli::Args&) {
  RunContext ctx = runContext();
  api::DailyMetricsResponse m;
  try {
    m = api::GetDailyMetrics(*ctx.client);
  } catch (...) {
    wrapError("failed to fetch daily metrics", std::current_exception());
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, m);
    return;
  }
  renderDailyText(ctx.io, m);
}

}  // namespace vandu::commands
