// The staff and customer reports over the service's figures: AI spend (`ai-costs`,
// `ai-requests`, `ai-usage`), the daily digest (`daily`), `engagement-metrics`,
// `budget-analytics` and the commerce reports (`payments`, `purchases`, `subs`,
// `revenue-history`). The commands fetch what the service computes and lay it out; the helpers
// declared here are the pieces of that layout worth checking on their own.
#pragma once

#include <cstdint>
#include <string>

#include "api/ai_usage.hpp"
#include "api/analytics.hpp"
#include "api/billing.hpp"
#include "base/io.hpp"

namespace vandu::commands {

// printf-style formatting of numbers ("%.2f", "%5.1f%%", "%-4d" …), with C's rounding, which is
// the exact value rounded half to even as the service's other tools print it.
std::string cformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An amount in euros with two decimals, "€12.50".
std::string euros(double v);

// An integer with "," before every group of three digits from the right (1234567 gives
// "1,234,567"); numbers below 1000, negative ones included, stay plain.
std::string formatNumber(std::int64_t n);

// The daily digest's text view (everything but the fetch).
void renderDailyText(base::IO& io, const api::DailyMetricsResponse& m);

// The engagement metrics' text summary.
void renderEngagementText(base::IO& io, const api::EngagementMetricsResponse& m);

// "€0.00" for exactly zero cents, else the euros with two decimals.
std::string fmtCents(double cents);

// created_at of an AI request in local time as "Mar 07 14:05"; a stamp that does not read shows
// the zero time (0001-01-01 UTC) so formatted.
std::string requestTime(const std::string& createdAt);

// The caller's own usage per time bucket: at most five virtual-model columns plus "other" for
// the rest, buckets ascending by start, the totals line and cache savings.
void renderAiUsageTable(base::IO& io, const api::MeAiCostsResponse* usage);

// The Details text of one subscription event in the `subs` table: the parts its kind shows,
// joined with ", "; empty for a kind not known here.
std::string formatEventDetails(const api::SubscriptionEvent& e);

}  // namespace vandu::commands
