// Staff analytics of the whole service: AI costs and requests across the fleet, budget
// analytics, the daily digest and the engagement metrics, under /api/v1/admin/.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// ---- Fleet-wide AI costs and requests ----

struct AiCostsSummary {
  // Totals of one costs report. The lists in AiCostsResponse carry their own cost, request and
  // token figures, and nothing here checks that those add up to these.
  double TotalCostUSD = 0;
  std::int64_t TotalRequests = 0;
  std::int64_t TotalTokens = 0;
  // The length as the answer states it. With both dates given, GetAiCosts does not send its days
  // argument, so read the length here and not from that argument.
  std::int64_t PeriodDays = 0;
};
// Ties each member to its JSON key. The macro takes pointers to members, so it has to follow the
// complete struct. Every record in this header also has a VANDU_JSON_CODEC line in analytics.cpp;
// a new record needs the same pair.
VANDU_JSON_RECORD(AiCostsSummary, field(&AiCostsSummary::TotalCostUSD, "total_cost_usd"),
                  field(&AiCostsSummary::TotalRequests, "total_requests"),
                  field(&AiCostsSummary::TotalTokens, "total_tokens"),
                  field(&AiCostsSummary::PeriodDays, "period_days"))

struct AiCostsPeriod {
  // Kept as the service's text; it is not parsed into a date here.
  std::string Period{};
  double CostUSD = 0;
  std::int64_t Requests = 0;
  std::int64_t Tokens = 0;
};
VANDU_JSON_RECORD(AiCostsPeriod, field(&AiCostsPeriod::Period, "period"),
                  field(&AiCostsPeriod::CostUSD, "cost_usd"),
                  field(&AiCostsPeriod::Requests, "requests"),
                  field(&AiCostsPeriod::Tokens, "tokens"))

struct AiCostsInstance {
  // One row of the by_instance list. Key rows by InstanceID; nothing here promises that names are
  // unique.
  std::string InstanceID{};
  std::string InstanceName{};
  double CostUSD = 0;
  std::int64_t Requests = 0;
  std::int64_t Tokens = 0;
};
VANDU_JSON_RECORD(AiCostsInstance, field(&AiCostsInstance::InstanceID, "instance_id"),
                  field(&AiCostsInstance::InstanceName, "instance_name"),
                  field(&AiCostsInstance::CostUSD, "cost_usd"),
                  field(&AiCostsInstance::Requests, "requests"),
                  field(&AiCostsInstance::Tokens, "tokens"))

struct AiCostsModel {
  // The name is the only thing that identifies a row, as there is no separate id.
  std::string Model{};
  double CostUSD = 0;
  std::int64_t Requests = 0;
  std::int64_t Tokens = 0;
};
VANDU_JSON_RECORD(AiCostsModel, field(&AiCostsModel::Model, "model"),
                  field(&AiCostsModel::CostUSD, "cost_usd"),
                  field(&AiCostsModel::Requests, "requests"),
                  field(&AiCostsModel::Tokens, "tokens"))

struct AiCostsResponse {
  // Held by value, so it exists in every response object, while the three lists below may be none.
  AiCostsSummary Summary{};
  // None and an empty list are different states. Test the optional before iterating, or use
  // value_or with an empty vector.
  std::optional<std::vector<AiCostsPeriod>> ByPeriod{};
  std::optional<std::vector<AiCostsInstance>> ByInstance{};
  std::optional<std::vector<AiCostsModel>> ByModel{};
};
VANDU_JSON_RECORD(AiCostsResponse, field(&AiCostsResponse::Summary, "summary"),
                  field(&AiCostsResponse::ByPeriod, "by_period"),
                  field(&AiCostsResponse::ByInstance, "by_instance"),
                  field(&AiCostsResponse::ByModel, "by_model"))

// One AI request as the staff list gives it.
struct AiRequestEntry {
  std::string ID{};
  std::string InstanceID{};
  std::string InstanceName{};
  std::string UserID{};
  std::string Username{};
  // Three model names are kept side by side and may differ. The caller's own MeAiRequestEntry
  // carries only the virtual one, so the other two belong to the staff view.
  std::string VirtualModel{};
  std::string ModelRequested{};
  std::string ModelUsed{};
  std::int64_t StatusCode = 0;
  // None means that no figure was given, which is not the same as a counted 0. Code that sums
  // these must choose what none stands for, for example with value_or(0).
  std::optional<std::int64_t> PromptTokens{};
  std::optional<std::int64_t> CompletionTokens{};
  std::optional<std::int64_t> TotalTokens{};
  // In dollars and possibly none, whereas MeAiRequestEntry::CostCents is a plain number of cents;
  // don't mix the two without converting.
  std::optional<double> CostUSD{};
  std::optional<std::int64_t> LatencyMs{};
  // None and an empty text stay apart, so test the optional and not only the length.
  std::optional<std::string> ErrorDetails{};
  std::optional<std::int64_t> MessageCount{};
  std::string CreatedAt{};
};
// ListAiRequests decodes straight into a vector of these, so the list has no wrapper record and no
// place for page details.
VANDU_JSON_RECORD(AiRequestEntry, field(&AiRequestEntry::ID, "id"),
                  field(&AiRequestEntry::InstanceID, "instance_id"),
                  field(&AiRequestEntry::InstanceName, "instance_name"),
                  field(&AiRequestEntry::UserID, "user_id"),
                  field(&AiRequestEntry::Username, "username"),
                  field(&AiRequestEntry::VirtualModel, "virtual_model"),
                  field(&AiRequestEntry::ModelRequested, "model_requested"),
                  field(&AiRequestEntry::ModelUsed, "model_used"),
                  field(&AiRequestEntry::StatusCode, "status_code"),
                  field(&AiRequestEntry::PromptTokens, "prompt_tokens"),
                  field(&AiRequestEntry::CompletionTokens, "completion_tokens"),
                  field(&AiRequestEntry::TotalTokens, "total_tokens"),
                  field(&AiRequestEntry::CostUSD, "cost_usd"),
                  field(&AiRequestEntry::LatencyMs, "latency_ms"),
                  field(&AiRequestEntry::ErrorDetails, "error_details"),
                  field(&AiRequestEntry::MessageCount, "message_count"),
                  field(&AiRequestEntry::CreatedAt, "created_at"))

// ---- Budget analytics ----

struct BudgetAnalyticsSummary {
  // Amounts in the budget records are in euros, while the AI costs records above are in US
  // dollars, so figures from the two reports can't be added or compared directly.
  double TotalUserSpendEUR = 0;
  double PaidSpendEUR = 0;
  double FreeSpendEUR = 0;
  double ProviderCostEUR = 0;
  // Taken from the answer, not worked out here from spend and provider cost. Code that changes one
  // of those members has to update this one itself.
  double MarginEUR = 0;
  std::int64_t TotalUsers = 0;
  std::int64_t PeriodDays = 0;
};
VANDU_JSON_RECORD(BudgetAnalyticsSummary,
                  field(&BudgetAnalyticsSummary::TotalUserSpendEUR, "total_user_spend_eur"),
                  field(&BudgetAnalyticsSummary::PaidSpendEUR, "paid_spend_eur"),
                  field(&BudgetAnalyticsSummary::FreeSpendEUR, "free_spend_eur"),
                  field(&BudgetAnalyticsSummary::ProviderCostEUR, "provider_cost_eur"),
                  field(&BudgetAnalyticsSummary::MarginEUR, "margin_eur"),
                  field(&BudgetAnalyticsSummary::TotalUsers, "total_users"),
                  field(&BudgetAnalyticsSummary::PeriodDays, "period_days"))

struct BudgetAnalyticsState {
  // The state is free text and not an enum, so a state name new to this program still fits.
  std::string State{};
  // The same five members appear in DailyMetricsBudgetState, but the types are unrelated; a change
  // to one does not reach the other.
  std::int64_t UserCount = 0;
  double TotalSpendEUR = 0;
  double PaidSpendEUR = 0;
  double FreeSpendEUR = 0;
};
VANDU_JSON_RECORD(BudgetAnalyticsState, field(&BudgetAnalyticsState::State, "state"),
                  field(&BudgetAnalyticsState::UserCount, "user_count"),
                  field(&BudgetAnalyticsState::TotalSpendEUR, "total_spend_eur"),
                  field(&BudgetAnalyticsState::PaidSpendEUR, "paid_spend_eur"),
                  field(&BudgetAnalyticsState::FreeSpendEUR, "free_spend_eur"))

struct BudgetAnalyticsConsumer {
  // One row of the top_consumers list. It is wider than DailyMetricsConsumer, which has no user
  // id, state, free spend or provider cost, so code written for this row can't take the daily one.
  std::string Username{};
  std::string UserID{};
  std::string UserState{};
  double TotalSpendEUR = 0;
  double PaidSpendEUR = 0;
  double FreeSpendEUR = 0;
  // Cost on the provider's side, kept per consumer; there is no margin member at this level, only
  // in the summary.
  double ProviderCostEUR = 0;
  std::int64_t Requests = 0;
};
VANDU_JSON_RECORD(BudgetAnalyticsConsumer, field(&BudgetAnalyticsConsumer::Username, "username"),
                  field(&BudgetAnalyticsConsumer::UserID, "user_id"),
                  field(&BudgetAnalyticsConsumer::UserState, "user_state"),
                  field(&BudgetAnalyticsConsumer::TotalSpendEUR, "total_spend_eur"),
                  field(&BudgetAnalyticsConsumer::PaidSpendEUR, "paid_spend_eur"),
                  field(&BudgetAnalyticsConsumer::FreeSpendEUR, "free_spend_eur"),
                  field(&BudgetAnalyticsConsumer::ProviderCostEUR, "provider_cost_eur"),
                  field(&BudgetAnalyticsConsumer::Requests, "requests"))

struct BudgetAnalyticsResponse {
  // The summary is a plain member and can be read at once; both lists need a test first.
  BudgetAnalyticsSummary Summary{};
  std::optional<std::vector<BudgetAnalyticsState>> ByUserState{};
  std::optional<std::vector<BudgetAnalyticsConsumer>> TopConsumers{};
};
VANDU_JSON_RECORD(BudgetAnalyticsResponse, field(&BudgetAnalyticsResponse::Summary, "summary"),
                  field(&BudgetAnalyticsResponse::ByUserState, "by_user_state"),
                  field(&BudgetAnalyticsResponse::TopConsumers, "top_consumers"))

// ---- Daily digest ----

struct DailyMetricsFleet {
  // Two plain counts and a breakdown by state; the breakdown alone can be none.
  std::int64_t TotalRunning = 0;
  std::int64_t ActiveUsersToday = 0;
  // Keyed by state name, so new states need no new member. std::map iterates in key order, not in
  // the order of the JSON object.
  std::optional<std::map<std::string, std::int64_t>> UserStates{};
};
VANDU_JSON_RECORD(DailyMetricsFleet, field(&DailyMetricsFleet::TotalRunning, "total_running"),
                  field(&DailyMetricsFleet::ActiveUsersToday, "active_users_today"),
                  field(&DailyMetricsFleet::UserStates, "user_states"))

struct DailyMetricsEventGroup {
  // Stored apart from Items and not compared with its size. Use this for the number of events and
  // Items only for details.
  std::int64_t Count = 0;
  // Only json_fwd.hpp is included here, which leaves json incomplete. A source file that creates,
  // reads or destroys items must include nlohmann/json.hpp.
  std::optional<std::vector<nlohmann::json>> Items{};  // generic objects
};
VANDU_JSON_RECORD(DailyMetricsEventGroup, field(&DailyMetricsEventGroup::Count, "count"),
                  field(&DailyMetricsEventGroup::Items, "items"))

struct DailyMetricsTopUps {
  // An event group with an amount added. It does not derive from DailyMetricsEventGroup, so a
  // function taking that type won't accept this one.
  std::int64_t Count = 0;
  // Comes as a finished sum; the items are generic JSON and are not added up here.
  double TotalEUR = 0;
  std::optional<std::vector<nlohmann::json>> Items{};  // generic objects
};
VANDU_JSON_RECORD(DailyMetricsTopUps, field(&DailyMetricsTopUps::Count, "count"),
                  field(&DailyMetricsTopUps::TotalEUR, "total_eur"),
                  field(&DailyMetricsTopUps::Items, "items"))

struct DailyMetricsRevenue {
  // All four groups are held by value, so each can be read without a test, and a group with
  // nothing in it has Count 0. Only TopUps carries an amount.
  DailyMetricsEventGroup NewSubscriptions{};
  DailyMetricsEventGroup Cancellations{};
  DailyMetricsTopUps TopUps{};
  DailyMetricsEventGroup VoucherRedemptions{};
};
VANDU_JSON_RECORD(DailyMetricsRevenue,
                  field(&DailyMetricsRevenue::NewSubscriptions, "new_subscriptions"),
                  field(&DailyMetricsRevenue::Cancellations, "cancellations"),
                  field(&DailyMetricsRevenue::TopUps, "top_ups"),
                  field(&DailyMetricsRevenue::VoucherRedemptions, "voucher_redemptions"))

struct DailyMetricsBudgetState {
  // One row of the daily by_user_state list, with amounts in euros.
  std::string State{};
  std::int64_t UserCount = 0;
  double TotalSpendEUR = 0;
  double PaidSpendEUR = 0;
  double FreeSpendEUR = 0;
};
VANDU_JSON_RECORD(DailyMetricsBudgetState, field(&DailyMetricsBudgetState::State, "state"),
                  field(&DailyMetricsBudgetState::UserCount, "user_count"),
                  field(&DailyMetricsBudgetState::TotalSpendEUR, "total_spend_eur"),
                  field(&DailyMetricsBudgetState::PaidSpendEUR, "paid_spend_eur"),
                  field(&DailyMetricsBudgetState::FreeSpendEUR, "free_spend_eur"))

struct DailyMetricsConsumer {
  // There is no user id in this row, so Username is all that names the consumer.
  std::string Username{};
  double TotalSpendEUR = 0;
  double PaidSpendEUR = 0;
  std::int64_t Requests = 0;
};
VANDU_JSON_RECORD(DailyMetricsConsumer, field(&DailyMetricsConsumer::Username, "username"),
                  field(&DailyMetricsConsumer::TotalSpendEUR, "total_spend_eur"),
                  field(&DailyMetricsConsumer::PaidSpendEUR, "paid_spend_eur"),
                  field(&DailyMetricsConsumer::Requests, "requests"))

struct DailyMetricsAIBudget {
  // Repeats much of BudgetAnalyticsSummary for the digest, but adds request and token counts and
  // counts active users instead of total users.
  double TotalSpendEUR = 0;
  std::int64_t TotalRequests = 0;
  std::int64_t TotalTokens = 0;
  double PaidSpendEUR = 0;
  double FreeSpendEUR = 0;
  double ProviderCostEUR = 0;
  double MarginEUR = 0;
  std::int64_t ActiveUsers = 0;
  // Given by the service, so no division happens here and an ActiveUsers of 0 needs no special
  // case. Unlike its neighbours, the name states no currency.
  double SpendPerActiveUser = 0;
  // Both lists use the Daily record types, not the BudgetAnalytics ones, although the JSON keys
  // are the same.
  std::optional<std::vector<DailyMetricsBudgetState>> ByUserState{};
  std::optional<std::vector<DailyMetricsConsumer>> TopConsumers{};
};
VANDU_JSON_RECORD(DailyMetricsAIBudget,
                  field(&DailyMetricsAIBudget::TotalSpendEUR, "total_spend_eur"),
                  field(&DailyMetricsAIBudget::TotalRequests, "total_requests"),
                  field(&DailyMetricsAIBudget::TotalTokens, "total_tokens"),
                  field(&DailyMetricsAIBudget::PaidSpendEUR, "paid_spend_eur"),
                  field(&DailyMetricsAIBudget::FreeSpendEUR, "free_spend_eur"),
                  field(&DailyMetricsAIBudget::ProviderCostEUR, "provider_cost_eur"),
                  field(&DailyMetricsAIBudget::MarginEUR, "margin_eur"),
                  field(&DailyMetricsAIBudget::ActiveUsers, "active_users"),
                  field(&DailyMetricsAIBudget::SpendPerActiveUser, "spend_per_active_user"),
                  field(&DailyMetricsAIBudget::ByUserState, "by_user_state"),
                  field(&DailyMetricsAIBudget::TopConsumers, "top_consumers"))

// One host server.
struct DailyMetricsServer {
  std::string Name{};
  // Can be shown against Max only when Max holds a value; for a server without one, print the
  // running count alone.
  std::int64_t Running = 0;
  std::optional<std::int64_t> Max{};  // none: the server has no maximum
  // The service's own verdict, not derived here from Running and Max. Use it as it stands, since
  // Max may be none and then leaves nothing to compare with.
  bool Full = false;
};
VANDU_JSON_RECORD(DailyMetricsServer, field(&DailyMetricsServer::Name, "name"),
                  field(&DailyMetricsServer::Running, "running"),
                  field(&DailyMetricsServer::Max, "max"), field(&DailyMetricsServer::Full, "full"))

struct DailyMetricsResponse {
  std::string GeneratedAt{};
  // Counted in hours, while the other reports use PeriodDays; 24 here matches 1 there.
  std::int64_t PeriodHours = 0;
  DailyMetricsFleet Fleet{};
  DailyMetricsRevenue Revenue{};
  DailyMetricsAIBudget AIBudget{};
  // The only optional part of the digest at this level; the other sections are plain members.
  std::optional<std::vector<DailyMetricsServer>> Servers{};
};
VANDU_JSON_RECORD(DailyMetricsResponse, field(&DailyMetricsResponse::GeneratedAt, "generated_at"),
                  field(&DailyMetricsResponse::PeriodHours, "period_hours"),
                  field(&DailyMetricsResponse::Fleet, "fleet"),
                  field(&DailyMetricsResponse::Revenue, "revenue"),
                  field(&DailyMetricsResponse::AIBudget, "ai_budget"),
                  field(&DailyMetricsResponse::Servers, "servers"))

// ---- Engagement metrics ----

struct EngagementCohortEntry {
  // One signup week and its users; the position in RetentionPct is the only thing that tells which
  // week a percentage belongs to.
  std::string SignupWeek{};
  std::int64_t Size = 0;
  // Optional on two levels: the whole list may be none, and so may a single week. In 100, none, 40
  // the middle week has no figure, which is not 0, and dropping it would shift 40 to the wrong
  // week.
  std::optional<std::vector<std::optional<double>>> RetentionPct{};  // one per week
};
VANDU_JSON_RECORD(EngagementCohortEntry, field(&EngagementCohortEntry::SignupWeek, "signup_week"),
                  field(&EngagementCohortEntry::Size, "size"),
                  field(&EngagementCohortEntry::RetentionPct, "retention_pct"))

struct EngagementCohortRetention {
  // Text from the service that says how the figures are meant; it is carried along and not
  // interpreted here.
  std::string Definition{};
  // Not tied to the length of RetentionPct in the cohorts. Loop over each list's own size and not
  // up to this number.
  std::int64_t Weeks = 0;
  std::string Timezone{};
  std::optional<std::vector<EngagementCohortEntry>> Cohorts{};
};
VANDU_JSON_RECORD(EngagementCohortRetention,
                  field(&EngagementCohortRetention::Definition, "definition"),
                  field(&EngagementCohortRetention::Weeks, "weeks"),
                  field(&EngagementCohortRetention::Timezone, "timezone"),
                  field(&EngagementCohortRetention::Cohorts, "cohorts"))

struct EngagementStickinessWindow {
  // Window lengths in days for the figures in EngagementStickiness. Labels should take them from
  // here and not assume fixed lengths.
  std::int64_t DAUDays = 0;
  std::int64_t WAUDays = 0;
  std::int64_t MAUDays = 0;
  std::int64_t SeriesDays = 0;
};
VANDU_JSON_RECORD(EngagementStickinessWindow,
                  field(&EngagementStickinessWindow::DAUDays, "dau_days"),
                  field(&EngagementStickinessWindow::WAUDays, "wau_days"),
                  field(&EngagementStickinessWindow::MAUDays, "mau_days"),
                  field(&EngagementStickinessWindow::SeriesDays, "series_days"))

struct EngagementStickinessSeries {
  // One point of the series: a date as text and its count of active users.
  std::string Date{};
  std::int64_t ActiveUsers = 0;
};
VANDU_JSON_RECORD(EngagementStickinessSeries, field(&EngagementStickinessSeries::Date, "date"),
                  field(&EngagementStickinessSeries::ActiveUsers, "active_users"))

struct EngagementStickiness {
  std::string Definition{};
  std::string Timezone{};
  // Three separate counts from the answer; the windows behind them overlap or not as the service
  // defines, so don't add them up.
  std::int64_t DAU = 0;
  std::int64_t WAU = 0;
  std::int64_t MAU = 0;
  // Read from the answer and not recomputed from DAU and MAU, so a MAU of 0 causes no division
  // here. The key says ratio, while other keys in this section say pct.
  double DAUMAURatio = 0;
  EngagementStickinessWindow Window{};
  // May be none even when the figures above are filled, so test it before drawing a series.
  std::optional<std::vector<EngagementStickinessSeries>> Series{};
};
VANDU_JSON_RECORD(EngagementStickiness, field(&EngagementStickiness::Definition, "definition"),
                  field(&EngagementStickiness::Timezone, "timezone"),
                  field(&EngagementStickiness::DAU, "dau"),
                  field(&EngagementStickiness::WAU, "wau"),
                  field(&EngagementStickiness::MAU, "mau"),
                  field(&EngagementStickiness::DAUMAURatio, "dau_mau_ratio"),
                  field(&EngagementStickiness::Window, "window"),
                  field(&EngagementStickiness::Series, "series"))

struct EngagementCohortWindow {
  // Bounds of the group that the funnel follows, as text, with the group's size. Whether the To
  // day is included is not stated here.
  std::string From{};
  std::string To{};
  std::int64_t Size = 0;
};
VANDU_JSON_RECORD(EngagementCohortWindow, field(&EngagementCohortWindow::From, "from"),
                  field(&EngagementCohortWindow::To, "to"),
                  field(&EngagementCohortWindow::Size, "size"))

struct EngagementValueFunnelStep {
  // Steps are told apart by this name and by their place in the list; decoding a JSON array keeps
  // its order.
  std::string Step{};
  std::int64_t Count = 0;
  // A percentage as the service worked it out. The record does not say whether it refers to the
  // first step or to the one before.
  double RatePct = 0;
};
VANDU_JSON_RECORD(EngagementValueFunnelStep, field(&EngagementValueFunnelStep::Step, "step"),
                  field(&EngagementValueFunnelStep::Count, "count"),
                  field(&EngagementValueFunnelStep::RatePct, "rate_pct"))

struct EngagementValueFunnel {
  std::string Definition{};
  // Size in this window is the group as a whole, while each step has its own Count.
  EngagementCohortWindow CohortWindow{};
  std::optional<std::vector<EngagementValueFunnelStep>> Steps{};
};
VANDU_JSON_RECORD(EngagementValueFunnel, field(&EngagementValueFunnel::Definition, "definition"),
                  field(&EngagementValueFunnel::CohortWindow, "cohort_window"),
                  field(&EngagementValueFunnel::Steps, "steps"))

struct EngagementDormantUser {
  // Shared by the paying, voucher and grandfathered groups, so a change here affects all three
  // lists.
  std::string ID{};
  std::string Username{};
  // This and DaysInactive are separate optionals; test each one, as a value in one does not
  // promise a value in the other.
  std::optional<std::string> LastActiveAt{};
  std::optional<std::int64_t> DaysInactive{};
  // A whole number of euros, unlike the double amounts in the budget records, so it can't hold
  // cents.
  std::int64_t MRREUR = 0;
};
VANDU_JSON_RECORD(EngagementDormantUser, field(&EngagementDormantUser::ID, "id"),
                  field(&EngagementDormantUser::Username, "username"),
                  field(&EngagementDormantUser::LastActiveAt, "last_active_at"),
                  field(&EngagementDormantUser::DaysInactive, "days_inactive"),
                  field(&EngagementDormantUser::MRREUR, "mrr_eur"))

struct EngagementDormantPaying {
  // The paying group has an amount beside its count, which is why it is a type of its own and not
  // an EngagementDormantBucket.
  std::int64_t Count = 0;
  // In whole euros like MRREUR, and stored as received; it is not summed from Users here.
  std::int64_t MRRAtRiskEUR = 0;
  std::optional<std::vector<EngagementDormantUser>> Users{};
};
VANDU_JSON_RECORD(EngagementDormantPaying, field(&EngagementDormantPaying::Count, "count"),
                  field(&EngagementDormantPaying::MRRAtRiskEUR, "mrr_at_risk_eur"),
                  field(&EngagementDormantPaying::Users, "users"))

struct EngagementDormantBucket {
  // A group without an amount of its own. Its users still have the MRREUR member, as they share
  // the user record.
  std::int64_t Count = 0;
  std::optional<std::vector<EngagementDormantUser>> Users{};
};
VANDU_JSON_RECORD(EngagementDormantBucket, field(&EngagementDormantBucket::Count, "count"),
                  field(&EngagementDormantBucket::Users, "users"))

struct EngagementDormantSubscribers {
  std::string Definition{};
  // The limit in days that goes with this report; show this value and don't write a fixed number
  // into texts.
  std::int64_t ThresholdDays = 0;
  // The three groups are plain members and always present; within each, only the user list can be
  // none.
  EngagementDormantPaying Paying{};
  EngagementDormantBucket Voucher{};
  EngagementDormantBucket Grandfathered{};
};
VANDU_JSON_RECORD(EngagementDormantSubscribers,
                  field(&EngagementDormantSubscribers::Definition, "definition"),
                  field(&EngagementDormantSubscribers::ThresholdDays, "threshold_days"),
                  field(&EngagementDormantSubscribers::Paying, "paying"),
                  field(&EngagementDormantSubscribers::Voucher, "voucher"),
                  field(&EngagementDormantSubscribers::Grandfathered, "grandfathered"))

struct EngagementMetricsResponse {
  // Two times are kept, one for the making of the report and one for its caching, both as unparsed
  // text. Show them to tell how old the figures are.
  std::string GeneratedAt{};
  std::string CachedAt{};
  // Each section is held by value, so a reader needs no test at this level; the optionals sit on
  // the lists inside.
  EngagementCohortRetention CohortRetention{};
  EngagementStickiness Stickiness{};
  EngagementValueFunnel ValueFunnel{};
  EngagementDormantSubscribers DormantSubscribers{};
};
VANDU_JSON_RECORD(EngagementMetricsResponse,
                  field(&EngagementMetricsResponse::GeneratedAt, "generated_at"),
                  field(&EngagementMetricsResponse::CachedAt, "cached_at"),
                  field(&EngagementMetricsResponse::CohortRetention, "cohort_retention"),
                  field(&EngagementMetricsResponse::Stickiness, "stickiness"),
                  field(&EngagementMetricsResponse::ValueFunnel, "value_funnel"),
                  field(&EngagementMetricsResponse::DormantSubscribers, "dormant_subscribers"))

// ---- Operations ----

// GET /api/v1/admin/ai_requests/costs with a built query: from/to/period when both dates are
// set, else days/period (period always present, also empty), then instance_id when set.
AiCostsResponse GetAiCosts(Client& c, int days, std::string_view period,
                           std::string_view instanceID, std::string_view fromDate,
                           std::string_view toDate);
// GET /api/v1/admin/ai_requests?per_page=50[&instance_id=…]; the answer is a bare JSON array.
std::vector<AiRequestEntry> ListAiRequests(Client& c, std::string_view instanceID);
// Built query: from/to when both dates are set, else days; then user_state when set.
BudgetAnalyticsResponse GetBudgetAnalytics(Client& c, int days, std::string_view userState,
                                           std::string_view fromDate, std::string_view toDate);
// Sends no query, so the caller can't choose the period; PeriodHours in the result states it.
DailyMetricsResponse GetDailyMetrics(Client& c);
// Also sends no query. The windows and thresholds in use come back inside the answer.
EngagementMetricsResponse GetEngagementMetrics(Client& c);

}  // namespace vandu::api
