// The caller's own AI usage and budget under /api/v1/me/, and IsMeScope, the rule that sends a
// caller to the own view or to the fleet-wide staff view of AI usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// Filters of GetMeAiUsage (an argument record, never sent as JSON).
struct MeAiUsageFilters {
  std::string Period{};
  std::string From{};
  std::string To{};
  int Days = 0;
  std::string Date{};
  std::vector<std::string> VirtualModels{};
  std::string InstanceID{};
};

// Filters of ListMeAiRequests (an argument record, never sent as JSON).
struct MeAiRequestsFilters {
  std::string From{};
  std::string To{};
  std::vector<std::string> VirtualModels{};
  std::string InstanceID{};
  std::string Status{};
  int Page = 0;
  int PerPage = 0;
};

// The share of one virtual model.
struct MeAiCostsBucketSeg {
  std::string VirtualModel{};
  double Cents = 0;
  std::int64_t NReqs = 0;
};
VANDU_JSON_RECORD(MeAiCostsBucketSeg, field(&MeAiCostsBucketSeg::VirtualModel, "virtual_model"),
                  field(&MeAiCostsBucketSeg::Cents, "cents"),
                  field(&MeAiCostsBucketSeg::NReqs, "n_reqs"))

// One time bucket.
struct MeAiCostsBucket {
  std::string StartsAt{};
  std::string Label{};
  double TotalCents = 0;
  std::int64_t NReqs = 0;
  std::optional<std::vector<MeAiCostsBucketSeg>> Segments{};
};
VANDU_JSON_RECORD(MeAiCostsBucket, field(&MeAiCostsBucket::StartsAt, "starts_at"),
                  field(&MeAiCostsBucket::Label, "label"),
                  field(&MeAiCostsBucket::TotalCents, "total_cents"),
                  field(&MeAiCostsBucket::NReqs, "n_reqs"),
                  field(&MeAiCostsBucket::Segments, "segments"))

struct MeAiCostsCacheSavings {
  std::int64_t CacheReadTokens = 0;
  std::int64_t EstimatedSavingsCents = 0;
};
VANDU_JSON_RECORD(MeAiCostsCacheSavings,
                  field(&MeAiCostsCacheSavings::CacheReadTokens, "cache_read_tokens"),
                  field(&MeAiCostsCacheSavings::EstimatedSavingsCents, "estimated_savings_cents"))

struct MeAiCostsTotals {
  double TotalCents = 0;
  std::int64_t NReqs = 0;
  std::optional<std::vector<MeAiCostsBucketSeg>> ByVirtualModel{};
  MeAiCostsCacheSavings CacheSavings{};
};
VANDU_JSON_RECORD(MeAiCostsTotals, field(&MeAiCostsTotals::TotalCents, "total_cents"),
                  field(&MeAiCostsTotals::NReqs, "n_reqs"),
                  field(&MeAiCostsTotals::ByVirtualModel, "by_virtual_model"),
                  field(&MeAiCostsTotals::CacheSavings, "cache_savings"))

struct MeAiCostsResponse {
  std::string Period{};
  std::string From{};
  std::string To{};
  std::optional<std::vector<MeAiCostsBucket>> Buckets{};
  MeAiCostsTotals Totals{};
};
VANDU_JSON_RECORD(MeAiCostsResponse, field(&MeAiCostsResponse::Period, "period"),
                  field(&MeAiCostsResponse::From, "from"), field(&MeAiCostsResponse::To, "to"),
                  field(&MeAiCostsResponse::Buckets, "buckets"),
                  field(&MeAiCostsResponse::Totals, "totals"))

// One of the caller's own AI requests: costs in cents after the service's margin, models only
// by their virtual names.
struct MeAiRequestEntry {
  std::string ID{};
  std::string CreatedAt{};
  std::string InstanceID{};
  std::string VirtualModel{};
  std::optional<std::int64_t> PromptTokens{};
  std::optional<std::int64_t> CompletionTokens{};
  std::optional<std::int64_t> TotalTokens{};
  std::optional<std::int64_t> CacheReadTokens{};
  std::optional<std::int64_t> CacheCreationTokens{};
  double CostCents = 0;
  std::optional<std::int64_t> LatencyMs{};
  std::optional<std::int64_t> TimeToFirstByteMs{};
  std::int64_t StatusCode = 0;
};
VANDU_JSON_RECORD(MeAiRequestEntry, field(&MeAiRequestEntry::ID, "id"),
                  field(&MeAiRequestEntry::CreatedAt, "created_at"),
                  field(&MeAiRequestEntry::InstanceID, "instance_id"),
                  field(&MeAiRequestEntry::VirtualModel, "virtual_model"),
                  field(&MeAiRequestEntry::PromptTokens, "prompt_tokens"),
                  field(&MeAiRequestEntry::CompletionTokens, "completion_tokens"),
                  field(&MeAiRequestEntry::TotalTokens, "total_tokens"),
                  field(&MeAiRequestEntry::CacheReadTokens, "cache_read_tokens"),
                  field(&MeAiRequestEntry::CacheCreationTokens, "cache_creation_tokens"),
                  field(&MeAiRequestEntry::CostCents, "cost_cents"),
                  field(&MeAiRequestEntry::LatencyMs, "latency_ms"),
                  field(&MeAiRequestEntry::TimeToFirstByteMs, "time_to_first_byte_ms"),
                  field(&MeAiRequestEntry::StatusCode, "status_code"))

struct MeAiRequestsResponse {
  std::optional<std::vector<MeAiRequestEntry>> AiRequests{};
};
VANDU_JSON_RECORD(MeAiRequestsResponse, field(&MeAiRequestsResponse::AiRequests, "ai_requests"))

struct MeBudgetAutoRefill {
  bool Enabled = false;
  bool Paused = false;
  std::optional<std::string> NextRunAt{};
};
VANDU_JSON_RECORD(MeBudgetAutoRefill, field(&MeBudgetAutoRefill::Enabled, "enabled"),
                  field(&MeBudgetAutoRefill::Paused, "paused"),
                  field(&MeBudgetAutoRefill::NextRunAt, "next_run_at"))

struct MeBudgetSubscription {
  std::string Kind{};
  bool Grandfathered = false;
};
VANDU_JSON_RECORD(MeBudgetSubscription, field(&MeBudgetSubscription::Kind, "kind"),
                  field(&MeBudgetSubscription::Grandfathered, "grandfathered"))

struct MeBudgetResponse {
  double BalanceCents = 0;
  double PaidBalanceCents = 0;
  double FreeBalanceCents = 0;
  std::int64_t MonthlyCapCents = 0;
  MeBudgetAutoRefill AutoRefill{};
  MeBudgetSubscription Subscription{};
};
VANDU_JSON_RECORD(MeBudgetResponse, field(&MeBudgetResponse::BalanceCents, "balance_cents"),
                  field(&MeBudgetResponse::PaidBalanceCents, "paid_balance_cents"),
                  field(&MeBudgetResponse::FreeBalanceCents, "free_balance_cents"),
                  field(&MeBudgetResponse::MonthlyCapCents, "monthly_cap_cents"),
                  field(&MeBudgetResponse::AutoRefill, "auto_refill"),
                  field(&MeBudgetResponse::Subscription, "subscription"))

// GET /api/v1/me/ai_requests/costs with a form query of the filters that are set.
MeAiCostsResponse GetMeAiUsage(Client& c, const MeAiUsageFilters& f);
// GET /api/v1/me/ai_requests with a form query of the filters that are set.
std::vector<MeAiRequestEntry> ListMeAiRequests(Client& c, const MeAiRequestsFilters& f);
MeBudgetResponse GetMeBudget(Client& c);

// True when the caller gets only its own AI usage; false (the fleet-wide view) exactly for the
// role/permission pairs admin/admin, support/admin and support/manage, compared lower-cased.
// No answer (null) counts as the own view.
bool IsMeScope(const MeResponse* me);

}  // namespace vandu::api
