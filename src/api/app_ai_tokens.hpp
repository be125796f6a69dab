// The AI tokens of the web apps on one instance: list, create, show, delete (revoke) and
// regenerate, under /api/v1/instances/{instanceID}/app_ai_tokens. A decoding failure is returned
// as the decoding error itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// One AI token of a web app on an instance.
struct AppAiToken {
  std::string ID{};
  std::string AppName{};
  std::string TokenPrefix{};  // the token's first characters, for display
  std::string Name{};
  bool Public = false;
  bool Revoked = false;
  std::optional<std::int64_t> DailyCapCents{};
  std::optional<std::int64_t> MonthlyBudgetCents{};
  std::int64_t RateLimitPerHour = 0;
  std::int64_t DailySpendCents = 0;
  std::string DailySpendDate{};
  std::int64_t MonthlySpendCents = 0;
  std::string MonthlyAnchorDate{};
  std::string LastUsedAt{};
  std::string RevokedAt{};
  std::string CreatedAt{};
  // The full token; the service sends it only when it mints one (create and regenerate).
  std::string Token{};
};
VANDU_JSON_RECORD(AppAiToken, field(&AppAiToken::ID, "id"), field(&AppAiToken::AppName, "app_name"),
                  field(&AppAiToken::TokenPrefix, "token_prefix"),
                  field(&AppAiToken::Name, "name", omitEmpty), field(&AppAiToken::Public, "public"),
                  field(&AppAiToken::Revoked, "revoked"),
                  field(&AppAiToken::DailyCapCents, "daily_cap_cents"),
                  field(&AppAiToken::MonthlyBudgetCents, "monthly_budget_cents"),
                  field(&AppAiToken::RateLimitPerHour, "rate_limit_per_hour"),
                  field(&AppAiToken::DailySpendCents, "daily_spend_cents"),
                  field(&AppAiToken::DailySpendDate, "daily_spend_date", omitEmpty),
                  field(&AppAiToken::MonthlySpendCents, "monthly_spend_cents"),
                  field(&AppAiToken::MonthlyAnchorDate, "monthly_anchor_date", omitEmpty),
                  field(&AppAiToken::LastUsedAt, "last_used_at", omitEmpty),
                  field(&AppAiToken::RevokedAt, "revoked_at", omitEmpty),
                  field(&AppAiToken::CreatedAt, "created_at"),
                  field(&AppAiToken::Token, "token", omitEmpty))

// Body of token creation and regeneration. A cap that is given is sent even when it is 0.
struct CreateAppAiTokenRequest {
  std::string AppName{};
  bool Public = false;
  std::optional<std::int64_t> DailyCapCents{};
  std::optional<std::int64_t> MonthlyBudgetCents{};
  std::optional<std::int64_t> RateLimitPerHour{};
  std::string Name{};
};
VANDU_JSON_RECORD(CreateAppAiTokenRequest, field(&CreateAppAiTokenRequest::AppName, "app_name"),
                  field(&CreateAppAiTokenRequest::Public, "public", omitEmpty),
                  field(&CreateAppAiTokenRequest::DailyCapCents, "daily_cap_cents", omitEmpty),
                  field(&CreateAppAiTokenRequest::MonthlyBudgetCents, "monthly_budget_cents",
                        omitEmpty),
                  field(&CreateAppAiTokenRequest::RateLimitPerHour, "rate_limit_per_hour",
                        omitEmpty),
                  field(&CreateAppAiTokenRequest::Name, "name", omitEmpty))

// Answer of the token list.
struct listResponse {
  std::optional<std::vector<AppAiToken>> Tokens{};
};
VANDU_JSON_RECORD(listResponse, field(&listResponse::Tokens, "tokens"))

// The query app_name=… only when appName is not empty.
std::vector<AppAiToken> ListAppAiTokens(Client& c, std::string_view instanceID,
                                        std::string_view appName);
AppAiToken CreateAppAiToken(Client& c, std::string_view instanceID,
                            const CreateAppAiTokenRequest& req);
AppAiToken GetAppAiToken(Client& c, std::string_view instanceID, std::string_view tokenID);
AppAiToken DeleteAppAiToken(Client& c, std::string_view instanceID, std::string_view tokenID);
AppAiToken RegenerateAppAiToken(Client& c, std::string_view instanceID, std::string_view tokenID,
                                const CreateAppAiTokenRequest& req);

}  // namespace vandu::api
