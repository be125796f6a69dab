// `waitlist list` and `waitlist invite` over the admin waitlist paths, and `referral link` over
// the caller's own referral summary.
#include "commands/waitlist/waitlist.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "api/teams.hpp"
#include "api/users.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// One character's simple case mappings, through the whole-text mappings of base/text.
std::string lowerOf(std::string_view ch) { return base::toLower(ch); }
std::string upperOf(std::string_view ch) { return base::toUpper(ch); }

// Returns the bytes of the character at `pos` and reports in `size` how far the caller must
// advance. `pos` must lie inside `s`; the caller's loop condition sees to that.
std::string runeAt(std::string_view s, std::size_t pos, std::size_t& size) {
  const auto r = base::decodeRune(s, pos);
  size = r.size;
  return std::string(s.substr(pos, r.size));
}

}  // namespace

// Compares two addresses character by character, ignoring case. Each side has its own index
// because the two cases of a letter can differ in UTF-8 length: the Kelvin sign takes three bytes,
// the "k" it lowers to takes one.
bool waitlistEmailMatches(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t na = 0, nb = 0;
    const std::string ca = runeAt(a, i, na);
    const std::string cb = runeAt(b, j, nb);
    i += na;
    j += nb;
    // One mapping alone is not enough. The two small Greek sigmas, "ς" and "σ", stay different
    // when lowered but share the capital "Σ", so only the upper-case test pairs them.
    if (ca == cb || lowerOf(ca) == lowerOf(cb) || upperOf(ca) == upperOf(cb) ||
        lowerOf(upperOf(ca)) == lowerOf(upperOf(cb))) {
      continue;
    }
    return false;
  }
  return i == a.size() && j == b.size();
}

void runWaitlistList(const RunContext& ctx) {
  const api::WaitlistPage all = api::ListAllWaitlist(*ctx.client);
  if (ctx.json) {
    // An empty list is written as the JSON value null, not as [], so a reader of the output must
    // accept both null and an array.
    if (all.Entries.empty()) {
      ctx.io.out() << "null\n";
    } else {
      output::PrintJSON(ctx.io, all.Entries);
    }
    return;
  }
  if (all.Entries.empty()) {
    output::Warn(ctx.io, "No one on the waitlist yet");
    return;
  }
  output::Table t(ctx.io, {"#", "Email", "Signed Up", "Status"});
  for (const auto& e : all.Entries) {
    t.append({std::to_string(e.Position), e.Email, output::Truncate(e.CreatedAt, 10), e.Invited ? "Invited" : ""});
  }
  t.render();
  // The first number counts the rows fetched; the second is the total carried by the listing and
  // can differ from it.
  ctx.io.out() << fmt::format("\n{} entries on the waitlist (total incl. base offset: {})\n", all.Entries.size(),
                              all.Total);
}

// The invitation goes by entry ID, not by address, so the whole waitlist is fetched first and
// searched for the address. The first match wins.
void runWaitlistInvite(const RunContext& ctx, const std::string& email, const std::string& note) {
  const std::string address(base::trimSpace(email));
  const api::WaitlistPage all = api::ListAllWaitlist(*ctx.client);
  // Points into all.Entries, so `all` must stay alive and unchanged until the invite call has used
  // the ID.
  const api::WaitlistEntry* found = nullptr;
  for (const auto& e : all.Entries) {
    if (waitlistEmailMatches(e.Email, address)) {
      found = &e;
      break;
    }
  }
  // An entry without an ID is reported just like a missing one, as there is nothing to address the
  // invitation to.
  if (!found || found->ID.empty()) throw Error(fmt::format("{} is not on the waitlist", address));
  const auto r = api::InviteWaitlistEntry(*ctx.client, found->ID.text, note);
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  output::Success(ctx.io, fmt::format("Voucher sent to {}", address));
  auto& out = ctx.io.out();
  out << fmt::format("  Voucher code: {}\n", output::OutsideText(ctx.io, r.Voucher.Code));
  out << fmt::format("  Redeem URL:   {}\n", output::OutsideText(ctx.io, r.Voucher.RedeemURL));
  out << fmt::format("  Expires:      {}\n", output::OutsideText(ctx.io, output::Truncate(r.Voucher.ExpiresAt, 10)));
}

void runReferralLink(const RunContext& ctx) {
  api::ReferralSummary r;
  try {
    r = api::GetMyReferral(*ctx.client);
  } catch (...) {
    // std::current_exception() has a value only while the exception is being handled, so this call
    // has to stay inside the catch block.
    wrapError("get referral", std::current_exception());
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, r);
    return;
  }
  // Fixes the amount at two decimals, so 12.5 prints as "12.50". snprintf cuts the text at the
  // buffer's size rather than writing past it.
  char earned[64];
  std::snprintf(earned, sizeof earned, "%.2f", r.EarnedEUR);
  auto& out = ctx.io.out();
  out << output::OutsideText(ctx.io, r.URL) << "\n";
  out << fmt::format("\n  Claimed: {} friend(s) so far \u00b7 earned \u20ac{}\n", r.ClaimedCount, earned);
  out << fmt::format("  Invitee gets: {}\n", output::OutsideText(ctx.io, r.InviteeReward));
  out << fmt::format("  You get:      {}\n", output::OutsideText(ctx.io, r.ReferrerReward));
}

// ---- Command trees ------------------------------------------------------------------------------

namespace {

cli::CommandPtr newWaitlistListCmd() {
  return cli::Command::make({
      .use = "list",
      .short_ = "List all waitlist entries",
      .aliases = {"ls"},
      .run = [](cli::Command&, const cli::Args&) { runWaitlistList(runContext()); },
  });
}

cli::CommandPtr newWaitlistInviteCmd() {
  // The flag parser writes through the raw pointer given to stringVar below, long after this
  // function has returned. The copy of the shared pointer held by the run handler keeps the string
  // alive for that; capturing a plain reference would leave it dangling.
  auto note = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = "invite <email>",
      .short_ = "Send an invitation to a waitlist entry",
      .args = cli::ExactArgs(1),
      .run = [note](cli::Command&, const cli::Args& args) { runWaitlistInvite(runContext(), args[0], *note); },
  });
  cmd->flags().stringVar(note.get(), "note", "", "", "Optional note for the invitation");
  return cmd;
}

cli::CommandPtr newReferralLinkCmd() {
  return cli::Command::make({
      .use = "link",
      .short_ = "Print your shareable referral URL",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) { runReferralLink(runContext()); },
  });
}

}  // namespace

// applyAdminVisibility finds this command by the name "waitlist", so a rename has to be made there
// too. With no long text set, the group gets no help-json entry of its own, only its two leaves
// do.
cli::CommandPtr newWaitlistCmd() {
  auto cmd = cli::Command::make({.use = "waitlist", .short_ = "View the waitlist (admin)"});
  cmd->addCommand(newWaitlistListCmd());
  cmd->addCommand(newWaitlistInviteCmd());
  return cmd;
}

// Has a long text, so help-json lists the group itself as well as "referral link".
cli::CommandPtr newReferralCmd() {
  auto cmd = cli::Command::make({
      .use = "referral",
      .short_ = "Fetch your free trial-referral link (distinct from paid team invites)",
      .long_ = "Fetch your free trial-referral link.\n"
               "\n"
               "Whoever signs up through your link gets 7 free days and \u20ac5 of AI budget; you earn\n"
               "\u20ac5 once that user converts to a paid plan. This is distinct from paid team\n"
               "invitations (9 euros a month per seat).",
  });
  cmd->addCommand(newReferralLinkCmd());
  return cmd;
}

}  // namespace vandu::commands
