// `waitlist` (staff: list the sign-up waitlist, invite one address) and `referral link` (the
// caller's own trial-referral link).
#pragma once

#include <string>
#include <string_view>

#include "commands/context.hpp"

namespace vandu::commands {

// Whether a and b are the same characters one for one under Unicode simple case folding.
bool waitlistEmailMatches(std::string_view a, std::string_view b);

void runWaitlistList(const RunContext& ctx);
void runWaitlistInvite(const RunContext& ctx, const std::string& email, const std::string& note);
void runReferralLink(const RunContext& ctx);

}  // namespace vandu::commands
