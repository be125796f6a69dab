// `vandu team`: the caller's own team under /api/v1/me/team — summary, members with their caps and
// month-to-date spend, a member's cap, invitations and their revocation. Reads work for every
// member; the service refuses the writes to anyone but the owner.
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "api/teams.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Builds the `team` command tree and carries out its subcommands against the caller's own team.
// The builders describe the commands, and their run handlers pass runContext() and the arguments
// to the matching runTeam function. That function calls the API, hands a failure to wrapError with
// the name of the action, then prints either the whole answer as JSON or a text form of it.
// Setting a cap takes two requests, because the member list is needed to turn a username into a
// user id. In the text form, strings from the service pass through OutsideText first.
void runTeamShow(const RunContext& ctx);
void runTeamMembers(const RunContext& ctx);
void runTeamCap(const RunContext& ctx, const std::string& target, const std::string& amount);
// An empty cap means that no --cap was given; it is not the same as a cap of 0.
void runTeamInvite(const RunContext& ctx, const std::string& email, std::optional<std::int64_t> cap);
void runTeamInvites(const RunContext& ctx);
void runTeamInviteRevoke(const RunContext& ctx, const std::string& id);

}  // namespace

cli::CommandPtr newTeamShowCmd() {
  return cli::Command::make({
      .use = "show",
      .short_ = "Show a summary of your team (name, role, balance, member count)",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) { runTeamShow(runContext()); },
  });
}

cli::CommandPtr newTeamMembersCmd() {
  return cli::Command::make({
      .use = "members",
      .short_ = "List team members with monthly cap and month-to-date AI spend",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) { runTeamMembers(runContext()); },
  });
}

// ExactArgs(2) is what lets the handler read args[0] and args[1] without a length check of its
// own.
cli::CommandPtr newTeamCapCmd() {
  return cli::Command::make({
      .use = "cap <username|user-id> <amount|none>",
      .short_ = "Set a member's monthly cap in EUR (owner only). 'none' clears the cap.",
      .long_ = "Set a member's monthly spending limit on the team's AI pool, in whole euros.\n"
               "\n"
               "The cap applies per calendar month. A cap of 0 blocks the member's spending;\n"
               "'none' removes the cap, so the member may spend without limit.\n"
               "\n"
               "Only the team's owner can change caps.",
      .example = "  vandu team cap alice 75     # alice may spend up to €75 per month\n"
                 "  vandu team cap alice 0      # hard block: alice cannot spend\n"
                 "  vandu team cap alice none   # no cap (unbounded)",
      .args = cli::ExactArgs(2),
      .run = [](cli::Command&, const cli::Args& args) { runTeamCap(runContext(), args[0], args[1]); },
  });
}

cli::CommandPtr newTeamInviteCmd() {
  // The flag's storage is shared because this function returns before the command line is parsed.
  // The run handler's copy of the pointer keeps the integer alive for as long as the command holds
  // the handler.
  auto cap = std::make_shared<int>(0);
  auto cmd = cli::Command::make({
      .use = "invite <email>",
      .short_ = "Invite a teammate by email (owner only, €9/mo seat sub charged immediately)",
      .long_ = "Invite a teammate by email.\n"
               "\n"
               "The owner's saved card is charged the monthly seat at once. The seat subscription is\n"
               "set to end after its first period unless the invitee accepts; then it renews.\n"
               "\n"
               "--cap sets the new member's monthly cap in EUR; without it the team's default applies.",
      .example = "  vandu team invite bob@example.com\n"
                 "  vandu team invite bob@example.com --cap 50",
      .args = cli::ExactArgs(1),
  });
  // The handler takes the command itself as `c`, because only its flag set can tell whether --cap
  // was typed.
  cmd->run = [cap](cli::Command& c, const cli::Args& args) {
    std::optional<std::int64_t> sent;
    // The integer alone cannot tell a missing flag from `--cap 0`, since both leave it at 0. With
    // the flag absent `sent` stays empty and the team default applies; with `--cap 0` it holds 0,
    // and with `--cap 50` it holds 50.
    if (c.flags().changed("cap")) sent = *cap;
    runTeamInvite(runContext(), args[0], sent);
  };
  // The flag set gets a raw pointer and owns nothing, so it depends on the handler's shared copy
  // of `cap`. The default of 0 given here does not reach the request, because the handler reads
  // the value only when the flag was changed.
  cmd->flags().intVar(cap.get(), "cap", "", 0, "Per-member monthly cap in EUR (omit to use the team default)");
  return cmd;
}

cli::CommandPtr newTeamInviteRevokeCmd() {
  return cli::Command::make({
      .use = "revoke <invitation-id>",
      .short_ = "Revoke a pending invitation (owner only)",
      .long_ = "Revoke a pending invitation.\n"
               "\n"
               "The seat subscription is set to end with the current billing period (no refund for the\n"
               "rest of the month), and the invitation is deleted so that the address can be invited\n"
               "again. Give the full invitation id, not the 8-character form of the list.",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runTeamInviteRevoke(runContext(), args[0]); },
  });
}

cli::CommandPtr newTeamInvitesCmd() {
  auto cmd = cli::Command::make({
      .use = "invites",
      .short_ = "List pending invitations (owner only)",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) { runTeamInvites(runContext()); },
  });
  // `invites` both runs by itself, listing the invitations, and acts as the parent of `revoke`, so
  // the full command is `vandu team invites revoke <invitation-id>`.
  cmd->addCommand(newTeamInviteRevokeCmd());
  return cmd;
}

// This command has no run handler of its own; it only groups the subcommands added below.
cli::CommandPtr newTeamCmd() {
  auto cmd = cli::Command::make({
      .use = "team",
      .short_ = "Manage your team — show summary, list members, invite, revoke, set caps",
      .long_ = "Manage the team your account belongs to.\n"
               "\n"
               "Reads (show, members) work for any team member; writes (invite, revoke, cap) need\n"
               "the owner role. Your own API key is enough: no staff access is involved.",
      .example = "  vandu team show\n"
                 "  vandu team members\n"
                 "  vandu team invite bob@example.com --cap 50\n"
                 "  vandu team invites\n"
                 "  vandu team invites revoke <invitation-id>\n"
                 "  vandu team cap bob 75\n"
                 "  vandu team cap bob none",
  });
  cmd->addCommand(newTeamShowCmd());
  cmd->addCommand(newTeamMembersCmd());
  cmd->addCommand(newTeamInviteCmd());
  cmd->addCommand(newTeamInvitesCmd());
  cmd->addCommand(newTeamCapCmd());
  return cmd;
}

namespace {

// Turns a missing client into an error instead of a null dereference. The callers use it inside
// their try blocks, so this error also goes through wrapError and gets the name of the failed
// action. The reference is valid only as long as the context's client.
api::Client& client(const RunContext& ctx) {
  if (!ctx.client) throw Error("no API client was set up");
  return *ctx.client;
}

// No cap and a cap of 0 must look different, because 0 blocks spending while no cap leaves it
// unlimited. An empty value gives "—", 0 gives "€0" and 75 gives "€75".
std::string capCell(const std::optional<double>& eur) {
  return eur ? fmt::format("€{:.0f}", *eur) : std::string("—");
}

void runTeamShow(const RunContext& ctx) {
  api::TeamSummary t;
  try {
    t = api::GetMyTeam(client(ctx));
  } catch (...) {
    // The code after the catch relies on wrapError not returning; otherwise it would print the
    // default-constructed summary as if it were an answer. The other handlers in this file follow
    // the same pattern.
    wrapError("get team", std::current_exception());
  }
  // JSON mode returns here, so nothing from the text form below can mix with the JSON document.
  if (ctx.json) return output::PrintJSON(ctx.io, t);
  auto& out = ctx.io.out();
  out << fmt::format("  Team:          {} (slug: {})\n", output::OutsideText(ctx.io, t.Name), output::OutsideText(ctx.io, t.Slug));
  out << fmt::format("  Your role:     {}\n", output::OutsideText(ctx.io, t.Role));
  out << fmt::format("  Members:       {}\n", t.MemberCount);
  out << fmt::format("  Balance:       €{:.2f}\n", t.AIBudgetEUR);
  out << fmt::format("  Payment method: {}\n", t.HasPaymentMethod ? "yes" : "no");
  // The default cap arrives in cents, unlike the member caps, which are already in euros. A value
  // of 7500 prints as "€75/month", and a missing value means that the team has no default.
  if (t.DefaultMemberMonthlyCapCents) {
    out << fmt::format("  Default cap:   €{}/month\n", *t.DefaultMemberMonthlyCapCents / 100);
  } else {
    out << "  Default cap:   none\n";
  }
}

void runTeamMembers(const RunContext& ctx) {
  api::TeamMembersResponse r;
  try {
    r = api::GetMyTeamMembers(client(ctx));
  } catch (...) {
    wrapError("get members", std::current_exception());
  }
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  output::Table table(ctx.io, {"Username", "Role", "Cap", "MTD spend", "Capped?"});
  // An answer without a member list is treated as an empty one, so the table then has no rows and
  // the last line counts 0 members.
  const auto members = r.Members.value_or(std::vector<api::TeamMember>{});
  for (const auto& m : members) {
    table.append({output::OutsideText(ctx.io, m.Username), output::OutsideText(ctx.io, m.Role), capCell(m.MonthlyCapEUR),
                  fmt::format("€{:.2f}", m.MonthToDateSpentEUR), m.CapReached ? "YES" : ""});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} member(s) on team {} (€{:.2f} balance)\n", members.size(),
                              output::OutsideText(ctx.io, r.Team.Name), r.Team.AIBudgetEUR);
}

// The first member, in the answer's order, whose user id equals the target exactly or whose
// username equals it when both are lower-cased.
const api::TeamMember& resolveTeamMember(const api::TeamMembersResponse& r, const std::string& target) {
  // Only the username comparison ignores case. The user id is compared with the target as typed.
  const std::string lower = base::toLower(target);
  // A missing list and a list without a match end the same way, in the error below. The returned
  // reference points into `r`, so the caller must keep the response alive while using the member.
  if (r.Members) {
    for (const auto& m : *r.Members) {
      if (m.UserID == target || base::toLower(m.Username) == lower) return m;
    }
  }
  throw Error(fmt::format("no member matched {} on this team", base::quote(target)));
}

// "none", "null" or "clear" (any case) clear the cap; otherwise a decimal integer of 0 or more.
std::optional<std::int64_t> parseCapAmount(const std::string& amount) {
  const std::string lower = base::toLower(amount);
  // An empty result is the request to clear the cap, not a failure; bad input throws instead.
  if (lower == "none" || lower == "null" || lower == "clear") return std::nullopt;
  const auto bad = [&] {
    return Error(fmt::format("invalid amount {} (must be a non-negative integer or 'none')", base::quote(amount)));
  };
  // At most 18 digits are accepted, so the largest value is 999999999999999999, which fits a
  // signed 64-bit integer. The sum below therefore cannot overflow and needs no check per digit.
  if (amount.empty() || amount.size() > 18) throw bad();
  std::int64_t v = 0;
  for (char ch : amount) {
    // Signs, spaces and decimal points are refused here, so "-5", "+5" and "7.5" are all invalid.
    // Leading zeros pass, and "007" gives 7.
    if (ch < '0' || ch > '9') throw bad();
    // For "75", v goes from 0 to 7 and then to 7 * 10 + 5 = 75.
    v = v * 10 + (ch - '0');
  }
  return v;
}

void runTeamCap(const RunContext& ctx, const std::string& target, const std::string& amount) {
  // The amount is checked first: a bad one costs no request.
  const std::optional<std::int64_t> cap = parseCapAmount(amount);
  api::TeamMembersResponse members;
  try {
    members = api::GetMyTeamMembers(client(ctx));
  } catch (...) {
    wrapError("look up team members", std::current_exception());
  }
  // `m` refers into `members`, which therefore has to stay unchanged until the update has been
  // sent.
  const api::TeamMember& m = resolveTeamMember(members, target);
  api::TeamCapUpdateResponse r;
  try {
    // The update is addressed by the user id found in the list, even when the user typed a name.
    // An empty `cap` is passed on as such and clears the limit.
    r = api::UpdateMyTeamMemberCap(client(ctx), m.UserID, cap);
  } catch (...) {
    wrapError("update cap", std::current_exception());
  }
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  ctx.io.out() << output::OutsideText(ctx.io, r.Message) << "\n";
}

void runTeamInvite(const RunContext& ctx, const std::string& email, std::optional<std::int64_t> cap) {
  api::TeamInviteCreateResponse r;
  try {
    r = api::CreateMyTeamInvitation(client(ctx), email, cap);
  } catch (...) {
    wrapError("invite", std::current_exception());
  }
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  auto& out = ctx.io.out();
  out << output::OutsideText(ctx.io, r.Message) << "\n";
  // The id is printed in full because `revoke` needs the full form, which the table of `invites`
  // does not show.
  out << fmt::format("  Invitation ID: {}\n", output::OutsideText(ctx.io, r.Invitation.ID));
  out << fmt::format("  Expires:       {}\n", output::OutsideText(ctx.io, r.Invitation.ExpiresAt));
  if (r.Invitation.MonthlyCapEUR) {
    out << fmt::format("  Monthly cap:   €{:.0f}\n", *r.Invitation.MonthlyCapEUR);
  } else {
    out << "  Monthly cap:   team default\n";
  }
}

void runTeamInvites(const RunContext& ctx) {
  api::TeamInvitationsResponse r;
  try {
    r = api::GetMyTeamInvitations(client(ctx));
  } catch (...) {
    wrapError("list invitations", std::current_exception());
  }
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  // A missing list and an empty one give the same message, and past this point the list can be
  // dereferenced.
  if (!r.Invitations || r.Invitations->empty()) {
    ctx.io.out() << "No pending invitations.\n";
    return;
  }
  output::Table table(ctx.io, {"ID", "Email", "Cap", "Expires", "Status"});
  for (const auto& inv : *r.Invitations) {
    // The id is shortened for display only, so it cannot be pasted into `revoke`.
    table.append({output::OutsideText(ctx.io, output::ShortID(inv.ID)), output::OutsideText(ctx.io, inv.Email),
                  capCell(inv.MonthlyCapEUR), output::OutsideText(ctx.io, inv.ExpiresAt), output::OutsideText(ctx.io, inv.Status)});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} pending invitation(s)\n", r.Invitations->size());
}

void runTeamInviteRevoke(const RunContext& ctx, const std::string& id) {
  api::TeamMessageResponse r;
  try {
    r = api::RevokeMyTeamInvitation(client(ctx), id);
  } catch (...) {
    wrapError("revoke", std::current_exception());
  }
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  ctx.io.out() << output::OutsideText(ctx.io, r.Message) << "\n";
}

}  // namespace

}  // namespace vandu::commands
