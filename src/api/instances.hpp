// Instances and the actions on one instance: the Instance record that every instance view
// prints, the request records of the actions, and the typed operations over the client's generic
// request path. Ids go into paths as one escaped path segment. Raw operations hand back the
// answer's body unchanged; the others decode it and wrap a decoding failure as "parse …: …".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// Lines of code and files of one language.
struct LOCEntry {
  std::int64_t LOC = 0;
  std::int64_t Files = 0;
};
VANDU_JSON_RECORD(LOCEntry, field(&LOCEntry::LOC, "loc"), field(&LOCEntry::Files, "files"))

// One instance as the service reports it.
struct Instance {
  std::string ID{};
  std::string Name{};
  std::string Status{};  // "pending", "provisioning", "configuring", "running", "stopped", …
  std::string Owner{};
  std::string Description{};
  std::string PublicIPv4{};
  std::string IPv6Address{};
  std::int64_t WebPort = 0;
  std::string Domain{};
  std::string ServerName{};
  std::string Server{};
  std::string SSHCommand{};
  std::string UserID{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
  std::int64_t CPUCores = 0;
  std::int64_t MemoryMB = 0;
  std::int64_t DiskGB = 0;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double DiskUsage = 0;
  std::string UsageCheckedAt{};
  std::int64_t LinesOfCode = 0;
  std::int64_t CodeFilesCount = 0;
  std::optional<std::map<std::string, LOCEntry>> LOCBreakdown{};
  std::optional<std::int64_t> MessagesToday{};
  std::optional<std::int64_t> Messages7d{};
  std::optional<std::int64_t> SessionsTotal{};
  std::string OpenClawVersion{};
  std::string MetricsPushedAt{};
  std::string MetricsPushVersion{};
  std::string LastActiveAt{};
  std::string LastUserMessageAt{};
  std::string LastOpenClawActivityAt{};
  std::optional<std::vector<std::string>> ConnectedChannels{};
  base::JsonValue OpenClawConfig{};  // present only when asked for with include_config

  // server_name when it is not empty, else server.
  const std::string& GetServerName() const { return ServerName.empty() ? Server : ServerName; }
};
VANDU_JSON_RECORD(Instance,
                  field(&Instance::ID, "id"),
                  field(&Instance::Name, "name"),
                  field(&Instance::Status, "status"),
                  field(&Instance::Owner, "owner"),
                  field(&Instance::Description, "description"),
                  field(&Instance::PublicIPv4, "public_ipv4"),
                  field(&Instance::IPv6Address, "ipv6_address"),
                  field(&Instance::WebPort, "web_port"),
                  field(&Instance::Domain, "domain"),
                  field(&Instance::ServerName, "server_name"),
                  field(&Instance::Server, "server"),
                  field(&Instance::SSHCommand, "ssh_command"),
                  field(&Instance::UserID, "user_id"),
                  field(&Instance::CreatedAt, "created_at"),
                  field(&Instance::UpdatedAt, "updated_at"),
                  field(&Instance::CPUCores, "cpu_cores"),
                  field(&Instance::MemoryMB, "memory_mb"),
                  field(&Instance::DiskGB, "disk_gb"),
                  field(&Instance::CPUUsage, "cpu_usage"),
                  field(&Instance::MemoryUsage, "memory_usage"),
                  field(&Instance::DiskUsage, "disk_usage"),
                  field(&Instance::UsageCheckedAt, "usage_checked_at"),
                  field(&Instance::LinesOfCode, "lines_of_code"),
                  field(&Instance::CodeFilesCount, "code_files_count"),
                  field(&Instance::LOCBreakdown, "loc_breakdown"),
                  field(&Instance::MessagesToday, "messages_today"),
                  field(&Instance::Messages7d, "messages_7d"),
                  field(&Instance::SessionsTotal, "sessions_total"),
                  field(&Instance::OpenClawVersion, "openclaw_version"),
                  field(&Instance::MetricsPushedAt, "metrics_pushed_at"),
                  field(&Instance::MetricsPushVersion, "metrics_push_version"),
                  field(&Instance::LastActiveAt, "last_active_at"),
                  field(&Instance::LastUserMessageAt, "last_user_message_at"),
                  field(&Instance::LastOpenClawActivityAt, "last_openclaw_activity_at"),
                  field(&Instance::ConnectedChannels, "connected_channels"),
                  field(&Instance::OpenClawConfig, "openclaw_config", omitEmpty))

// One entry of an instance's provisioning and repair log.
struct InstanceLog {
  std::string ID{};
  std::string LogType{};  // the entry's level: "error", "info", …
  std::string Message{};
  std::string Phase{};    // the job that wrote it: "provision", "configure", "self_repair", …
  std::string CreatedAt{};
};
VANDU_JSON_RECORD(InstanceLog, field(&InstanceLog::ID, "id"),
                  field(&InstanceLog::LogType, "log_type"),
                  field(&InstanceLog::Message, "message"), field(&InstanceLog::Phase, "phase"),
                  field(&InstanceLog::CreatedAt, "created_at"))

// --- request records ---------------------------------------------------------------------------

struct CreateInstanceRequest {
  std::string Name{};
  std::string Owner{};
  std::string Description{};
  std::string UserID{};  // the user who gets the instance
  std::string Server{};  // target host server; else the service picks one
};
VANDU_JSON_RECORD(CreateInstanceRequest, field(&CreateInstanceRequest::Name, "name"),
                  field(&CreateInstanceRequest::Owner, "owner", omitEmpty),
                  field(&CreateInstanceRequest::Description, "description", omitEmpty),
                  field(&CreateInstanceRequest::UserID, "user_id", omitEmpty),
                  field(&CreateInstanceRequest::Server, "server", omitEmpty))

struct ConfigureInstanceRequest {
  std::string TelegramBotToken{};
};
VANDU_JSON_RECORD(ConfigureInstanceRequest,
                  field(&ConfigureInstanceRequest::TelegramBotToken,
                        "telegram_bot_token", omitEmpty))

struct RenameInstanceRequest {
  std::string Name{};  // the new name
};
VANDU_JSON_RECORD(RenameInstanceRequest, field(&RenameInstanceRequest::Name, "name"))

// A shell command run on the instance through the remote-exec endpoint.
struct ExecRequest {
  std::string Command{};
  std::int64_t Timeout = 0;  // seconds
};
VANDU_JSON_RECORD(ExecRequest, field(&ExecRequest::Command, "command"),
                  field(&ExecRequest::Timeout, "timeout", omitEmpty))

struct SetupTelegramRequest {
  std::string BotToken{};
};
VANDU_JSON_RECORD(SetupTelegramRequest, field(&SetupTelegramRequest::BotToken, "bot_token"))

// --- answer records ----------------------------------------------------------------------------

struct SetupTelegramResponse {
  bool Success = false;
  std::string BotUsername{};
  std::string Error{};
};
VANDU_JSON_RECORD(SetupTelegramResponse, field(&SetupTelegramResponse::Success, "success"),
                  field(&SetupTelegramResponse::BotUsername, "bot_username"),
                  field(&SetupTelegramResponse::Error, "error", omitEmpty))

struct DiagnoseInstanceInfo {
  std::string ID{};
  std::string Name{};
  std::string Status{};
  std::string Domain{};
};
VANDU_JSON_RECORD(DiagnoseInstanceInfo, field(&DiagnoseInstanceInfo::ID, "id"),
                  field(&DiagnoseInstanceInfo::Name, "name"),
                  field(&DiagnoseInstanceInfo::Status, "status"),
                  field(&DiagnoseInstanceInfo::Domain, "domain"))

struct DiagnoseConnectivity {
  bool HasGatewayToken = false;
};
VANDU_JSON_RECORD(DiagnoseConnectivity,
                  field(&DiagnoseConnectivity::HasGatewayToken, "has_gateway_token"))

struct DiagnoseResponse {
  DiagnoseInstanceInfo Instance{};
  DiagnoseConnectivity Connectivity{};
};
VANDU_JSON_RECORD(DiagnoseResponse, field(&DiagnoseResponse::Instance, "instance"),
                  field(&DiagnoseResponse::Connectivity, "connectivity"))

// The answer of ExecOnInstance, as a strict reader takes it.
struct ExecAnswer {
  std::string Stdout{};
  std::string Stderr{};
  std::int64_t ExitCode = 0;
};
VANDU_JSON_RECORD(ExecAnswer, field(&ExecAnswer::Stdout, "stdout"), field(&ExecAnswer::Stderr, "stderr"),
                  field(&ExecAnswer::ExitCode, "exit_code"))

// The answer of SyncGatewayToken.
struct GatewayTokenSync {
  bool Changed = false;
  std::string Message;
};
VANDU_JSON_RECORD(GatewayTokenSync, field(&GatewayTokenSync::Changed, "changed"),
                  field(&GatewayTokenSync::Message, "message"))

// What the activity view reads of an instance record: the times of last activity, the message
// counters and the machine's load.
struct InstanceActivity {
  std::string ID{};
  std::string Name{};
  std::string Status{};
  std::string Owner{};
  std::string ServerName{};
  std::string Domain{};
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double DiskUsage = 0;
  std::string OpenClawVersion{};
  std::string MetricsPushedAt{};
  std::string MetricsPushVersion{};
  std::string LastActiveAt{};
  std::string LastUserMessageAt{};
  std::string LastOpenclawActivityAt{};
  std::optional<std::vector<std::string>> ConnectedChannels{};
  std::optional<std::int64_t> MessagesToday{};
  std::optional<std::int64_t> Messages7d{};
  std::optional<std::int64_t> SessionsTotal{};
  std::int64_t LinesOfCode = 0;
};
VANDU_JSON_RECORD(InstanceActivity, field(&InstanceActivity::ID, "id"), field(&InstanceActivity::Name, "name"),
                  field(&InstanceActivity::Status, "status"), field(&InstanceActivity::Owner, "owner"),
                  field(&InstanceActivity::ServerName, "server_name"),
                  field(&InstanceActivity::Domain, "domain"),
                  field(&InstanceActivity::CPUUsage, "cpu_usage"),
                  field(&InstanceActivity::MemoryUsage, "memory_usage"),
                  field(&InstanceActivity::DiskUsage, "disk_usage"),
                  field(&InstanceActivity::OpenClawVersion, "openclaw_version"),
                  field(&InstanceActivity::MetricsPushedAt, "metrics_pushed_at"),
                  field(&InstanceActivity::MetricsPushVersion, "metrics_push_version"),
                  field(&InstanceActivity::LastActiveAt, "last_active_at"),
                  field(&InstanceActivity::LastUserMessageAt, "last_user_message_at"),
                  field(&InstanceActivity::LastOpenclawActivityAt, "last_openclaw_activity_at"),
                  field(&InstanceActivity::ConnectedChannels, "connected_channels"),
                  field(&InstanceActivity::MessagesToday, "messages_today"),
                  field(&InstanceActivity::Messages7d, "messages_7d"),
                  field(&InstanceActivity::SessionsTotal, "sessions_total"),
                  field(&InstanceActivity::LinesOfCode, "lines_of_code"))

// Decoding (leniently, see base/json_record.hpp; errors thrown unchanged, without context).
ExecAnswer decodeExecAnswer(std::string_view body);
GatewayTokenSync decodeGatewayTokenSync(std::string_view body);
// An instance record's text (as GetInstance's record encodes) read for the activity view.
InstanceActivity decodeInstanceActivity(std::string_view recordJSON);

// --- operations --------------------------------------------------------------------------------

// One page of the instance list (the service's default page size). Page 0 and 1 both ask for
// the first page.
std::vector<Instance> ListInstances(Client& c, std::string_view status, std::int64_t page,
                                    bool includeConfig);
// Every instance, 100 per page, pages joined in order (see api/paging.hpp for the stop rules).
std::vector<Instance> ListAllInstances(Client& c, std::string_view status,
                                       bool includeConfig = false);
// The same pages one at a time: onPage gets the records of each page, in order, while the next
// page is being fetched, so a caller can work on them meanwhile. An error ends the listing after
// the pages handed over so far.
void ListAllInstancePages(Client& c, std::string_view status, bool includeConfig,
                          const std::function<void(std::vector<Instance>& page)>& onPage);
std::vector<Instance> SearchInstances(Client& c, std::string_view query);
Instance GetInstance(Client& c, std::string_view id, bool includeConfig = false);

std::string CreateInstance(Client& c, const CreateInstanceRequest& req);
std::string StartInstance(Client& c, std::string_view id);
std::string StopInstance(Client& c, std::string_view id);
std::string RestartInstance(Client& c, std::string_view id);
std::string ForceInstanceStatus(Client& c, std::string_view id, std::string_view status);
std::string RestartGateway(Client& c, std::string_view id);
std::string ConfigureInstance(Client& c, std::string_view id, const ConfigureInstanceRequest& req);
std::string RenameInstance(Client& c, std::string_view id, const RenameInstanceRequest& req);
// The answer is a JSON object with stdout, stderr and exit_code.
std::string ExecOnInstance(Client& c, std::string_view id, const ExecRequest& req);

std::string GetInstanceLogs(Client& c, std::string_view id, std::string_view logType);
std::vector<InstanceLog> GetInstanceLogsByPhase(Client& c, std::string_view id,
                                                std::string_view phase);
std::string GetChatMessages(Client& c, std::string_view id, std::int64_t limit,
                            std::string_view role, bool includeAiRequests);
std::string GetChatTimeline(Client& c, std::string_view id, std::int64_t hours,
                            std::string_view eventType);

std::string DiagnoseInstance(Client& c, std::string_view id);
std::string DiagnoseInstanceLive(Client& c, std::string_view id);
std::string DeepDiagnoseInstance(Client& c, std::string_view id);
// Through GetJSON: a decoding failure comes back unwrapped.
DiagnoseResponse GetDiagnose(Client& c, std::string_view id);

std::string UpdateOpenClaw(Client& c, std::string_view id);
std::string FixTelegram(Client& c, std::string_view id);
std::string SelfRepair(Client& c, std::string_view id);
SetupTelegramResponse SetupTelegram(Client& c, std::string_view id,
                                    const SetupTelegramRequest& req);
std::string DisconnectTelegram(Client& c, std::string_view id);
std::string SyncGatewayToken(Client& c, std::string_view id);
// `params` goes out as a JSON object ({} when empty), e.g. {"web_port": 3080}.
std::string RegenerateCaddy(Client& c, std::string_view id,
                            const std::map<std::string, nlohmann::json>& params);

}  // namespace vandu::api
