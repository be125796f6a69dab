// The operator-wide views: diagnostics overview and chat health, the gateway check, the host
// name sync, the live status of subscribers and spend, and provisions.
#pragma once

#include <cstdint>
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

}  // namespace vandu::api
