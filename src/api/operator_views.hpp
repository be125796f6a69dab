// The operator-wide views: diagnostics overview and chat health, the gateway check, the host
// name sync, the live status of subscribers and spend, and provisions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// Running instances by kind of account.
struct LiveStatusInstances {
  std::int64_t Total = 0;
  std::int64_t Free = 0;
  std::int64_t Prepaid = 0;
  std::int64_t Trial = 0;
};
VANDU_JSON_RECORD(LiveStatusInstances, field(&LiveStatusInstances::Total, "total"),
                  field(&LiveStatusInstances::Free, "free"),
                  field(&LiveStatusInstances::Prepaid, "prepaid"),
                  field(&LiveStatusInstances::Trial, "trial"))

// AI spend in euros, in all and by kind of account.
struct LiveStatusBudget {
  double TotalEUR = 0;
  double FreeEUR = 0;
  double PaidEUR = 0;
};
VANDU_JSON_RECORD(LiveStatusBudget, field(&LiveStatusBudget::TotalEUR, "total_eur"),
                  field(&LiveStatusBudget::FreeEUR, "free_eur"),
                  field(&LiveStatusBudget::PaidEUR, "paid_eur"))

struct CancelledSubscriber {
  std::string Username{};
  std::string EndsAt{};  // when the subscription ends
};
VANDU_JSON_RECORD(CancelledSubscriber, field(&CancelledSubscriber::Username, "username"),
                  field(&CancelledSubscriber::EndsAt, "ends_at"))

struct LiveStatusResponse {
  std::string GeneratedAt{};
  std::int64_t TotalSubscribers = 0;
  std::int64_t ActiveSubscribers = 0;
  std::int64_t CancelledSubscribers = 0;
  LiveStatusInstances RunningInstances{};
  LiveStatusBudget AIBudget{};
  std::vector<CancelledSubscriber> CancelledSubscribersList{};
};
VANDU_JSON_RECORD(LiveStatusResponse, field(&LiveStatusResponse::GeneratedAt, "generated_at"),
                  field(&LiveStatusResponse::TotalSubscribers, "total_subscribers"),
                  field(&LiveStatusResponse::ActiveSubscribers, "active_subscribers"),
                  field(&LiveStatusResponse::CancelledSubscribers, "cancelled_subscribers"),
                  field(&LiveStatusResponse::RunningInstances, "running_instances"),
                  field(&LiveStatusResponse::AIBudget, "ai_budget"),
                  field(&LiveStatusResponse::CancelledSubscribersList,
                        "cancelled_subscribers_list", omitEmpty))

struct ProvisionRequest {
  std::string Server{};
};
VANDU_JSON_RECORD(ProvisionRequest, field(&ProvisionRequest::Server, "server", omitEmpty))

// One instance's outcome in a gateway check.
struct GatewayCheckResult {
  std::string InstanceID{};
  std::string InstanceName{};
  std::string Server{};
  std::string GatewayStatus{};  // anything but "active" is an issue
  std::int64_t Restarts = 0;
  bool HasTTSOpenAIKey = false;
  std::string ErrorMessage{};
};
VANDU_JSON_RECORD(GatewayCheckResult, field(&GatewayCheckResult::InstanceID, "instance_id"),
                  field(&GatewayCheckResult::InstanceName, "instance_name"),
                  field(&GatewayCheckResult::Server, "server"),
                  field(&GatewayCheckResult::GatewayStatus, "gateway_status"),
                  field(&GatewayCheckResult::Restarts, "restarts"),
                  field(&GatewayCheckResult::HasTTSOpenAIKey, "has_tts_openai_key"),
                  field(&GatewayCheckResult::ErrorMessage, "error_message"))

// A gateway check as GetGatewayCheck answers it.
struct GatewayCheck {
  std::string ID{};
  std::string Status{};  // finished when exactly "completed"
  std::int64_t TotalInstances = 0;
  std::int64_t CheckedCount = 0;
  std::int64_t HealthyCount = 0;
  std::int64_t UnhealthyCount = 0;
  std::int64_t ErrorCount = 0;
  double Progress = 0;
  std::optional<double> DurationSeconds{};
  std::vector<GatewayCheckResult> Results{};
};
VANDU_JSON_RECORD(GatewayCheck, field(&GatewayCheck::ID, "id"), field(&GatewayCheck::Status, "status"),
                  field(&GatewayCheck::TotalInstances, "total_instances"),
                  field(&GatewayCheck::CheckedCount, "checked_count"),
                  field(&GatewayCheck::HealthyCount, "healthy_count"),
                  field(&GatewayCheck::UnhealthyCount, "unhealthy_count"),
                  field(&GatewayCheck::ErrorCount, "error_count"),
                  field(&GatewayCheck::Progress, "progress"),
                  field(&GatewayCheck::DurationSeconds, "duration_seconds"),
                  field(&GatewayCheck::Results, "results"))

// One server the host-name sync renamed, relabelled or failed on.
struct HetznerChange {
  std::string InstanceName{};
  std::int64_t HetznerID = 0;
  std::string Action{};
  std::string FromName{};
  std::string ToName{};
  std::string Detail{};
};
VANDU_JSON_RECORD(HetznerChange, field(&HetznerChange::InstanceName, "instance_name"),
                  field(&HetznerChange::HetznerID, "hetzner_id"),
                  field(&HetznerChange::Action, "action"),
                  field(&HetznerChange::FromName, "from_name"),
                  field(&HetznerChange::ToName, "to_name"),
                  field(&HetznerChange::Detail, "detail"))

struct HetznerSyncResult {
  bool Apply = false;
  std::int64_t Scanned = 0;
  std::map<std::string, std::int64_t> Summary{};  // outcome → count
  std::vector<HetznerChange> Changes{};
};
VANDU_JSON_RECORD(HetznerSyncResult, field(&HetznerSyncResult::Apply, "apply"),
                  field(&HetznerSyncResult::Scanned, "scanned"),
                  field(&HetznerSyncResult::Summary, "summary"),
                  field(&HetznerSyncResult::Changes, "changes"))

std::string DiagnosticsOverview(Client& c, bool includeConfig = false);
std::string ChatHealth(Client& c);
// Starts a check; the answer names the id to poll with GetGatewayCheck.
std::string CreateGatewayCheck(Client& c);
// The check of that id, or the latest check when the id is empty.
std::string GetGatewayCheck(Client& c, std::string_view id);
// Without apply a dry run: the service reports what would change.
std::string HetznerSyncNames(Client& c, bool apply);
LiveStatusResponse GetLiveStatus(Client& c, bool listCancelled);
std::string CreateProvision(Client& c, const ProvisionRequest& req);

// The answers above decoded leniently (see base/json_record.hpp); a body that does not decode
// throws the decoding error unchanged.
// The id of a check CreateGatewayCheck started.
std::string decodeGatewayCheckID(std::string_view body);
GatewayCheck decodeGatewayCheck(std::string_view body);
HetznerSyncResult decodeHetznerSyncResult(std::string_view body);

}  // namespace vandu::api
