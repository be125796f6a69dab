// `billing`: a user's AI budget and trial for staff: summary, ledger, credit, exact balance, AI
// costs and trial extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/context.hpp"

namespace vandu::commands {

// Euros as typed to whole cents (halves away from zero). `positive` asks for more than zero
// cents (credit), else zero or more (set). Throws the command's invalid-amount error.
std::int64_t eurosToCents(const std::string& text, bool positive);

// The three local-time forms of the billing views: "Mar 05 14:30", "Mar 5" and "Mar 05, 2026".
// A text that is not RFC 3339 shows as the zero time.
std::string billingDateTime(std::string_view rfc3339);
std::string billingDay(std::string_view rfc3339);
std::string billingDate(std::string_view rfc3339);

void runBillingShow(const RunContext& ctx, const std::string& user);
void runBillingLedger(const RunContext& ctx, const std::string& user, int days);
void runBillingCredit(const RunContext& ctx, const std::string& user, const std::string& amount,
                      const std::string& reason);
void runBillingSet(const RunContext& ctx, const std::string& user, const std::string& amount,
                   const std::string& reason);
void runBillingCosts(const RunContext& ctx, const std::string& user, int days);
void runBillingExtendTrial(const RunContext& ctx, const std::string& user, const std::string& days);

}  // namespace vandu::commands
