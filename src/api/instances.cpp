// The instance operations: each builds its path and query, sends through the client's generic
// request path, and either returns the body or decodes it.
#include "api/instances.hpp"

#include <algorithm>

#include "api/paging.hpp"
#include "api/paths.hpp"
#include "base/json.hpp"
#include "base/json_stream.hpp"

namespace vandu::api {

// Codecs of the records declared in instances.hpp.
VANDU_JSON_CODEC(LOCEntry)
VANDU_JSON_CODEC(Instance)
VANDU_JSON_CODEC(InstanceLog)
VANDU_JSON_CODEC(CreateInstanceRequest)
VANDU_JSON_CODEC(ConfigureInstanceRequest)
VANDU_JSON_CODEC(RenameInstanceRequest)
VANDU_JSON_CODEC(ExecRequest)
VANDU_JSON_CODEC(SetupTelegramRequest)
VANDU_JSON_CODEC(SetupTelegramResponse)
VANDU_JSON_CODEC(DiagnoseInstanceInfo)
VANDU_JSON_CODEC(DiagnoseConnectivity)
VANDU_JSON_CODEC(DiagnoseResponse)
VANDU_JSON_CODEC(ExecAnswer)
VANDU_JSON_CODEC(GatewayTokenSync)
VANDU_JSON_CODEC(InstanceActivity)

ExecAnswer decodeExecAnswer(std::string_view body) { return base::decodeJSON<ExecAnswer>(body); }

GatewayTokenSync decodeGatewayTokenSync(std::string_view body) {
  return base::decodeJSON<GatewayTokenSync>(body);
}

InstanceActivity decodeInstanceActivity(std::string_view recordJSON) {
  return base::decodeJSON<InstanceActivity>(recordJSON);
}

namespace {

constexpr std::size_t kInstancesPerPage = 100;

// POST to one action of an instance, without a body.
std::string instanceAction(Client& c, std::string_view id, std::string_view action) {
  return c.Post(apiPath("/api/v1/instances/{}/", id) + std::string(action));
}

// Decodes an answer body that is a JSON list of `T` and appends its items to `out`; returns how
// many. The items are read straight from the text into their place at the end of `out` (a tree
// of a page of instances costs more than everything else); a body the stream decoder leaves
// alone is decoded the usual way, which gives the result or the error exactly as
// parseAnswer<std::vector<T>> does, and `out` then keeps what it held before.
template <class T>
std::size_t appendAnswer(std::vector<T>& out, std::string_view body, std::string_view context) {
  if (auto n = base::streamDecodeListInto(body, out)) return *n;
  std::vector<T> whole = parseAnswer<std::vector<T>>(body, context);
  out.insert(out.end(), std::make_move_iterator(whole.begin()), std::make_move_iterator(whole.end()));
  return whole.size();
}

}  // namespace

std::vector<Instance> ListInstances(Client& c, std::string_view status, std::int64_t page,
                                    bool includeConfig) {
  Query q;
  q.addIf(includeConfig, "include_config", "true")
      .addIf(page > 1, "page", page)
      .addIf(!status.empty(), "status", status);
  return parseAnswer<std::vector<Instance>>(c.Get(withQuery("/api/v1/instances", q.form())),
                                            "parse instances");
}

void ListAllInstancePages(Client& c, std::string_view status, bool includeConfig,
                          const std::function<void(std::vector<Instance>& page)>& onPage) {
  // Each page is decoded on the fetching thread, so the caller's thread has only its own work
  // (onPage) to do for every page.
  fetchAllPagesAhead<std::vector<Instance>>(
      [&](int page) {
        Query q;
        q.addIf(includeConfig, "include_config", "true")
            .add("page", page)
            .add("per_page", kInstancesPerPage)
            .addIf(!status.empty(), "status", status);
        return c.Get(withQuery("/api/v1/instances", q.form()));
      },
      [](int page, std::string_view body) {
        std::vector<Instance> items;
        items.reserve(kInstancesPerPage);
        appendAnswer(items, body, fmt::format("parse instances page {}", page));
        return items;
      },
      [&](int, std::vector<Instance>& items) { onPage(items); }, kInstancesPerPage, "list all instances");
}

std::vector<Instance> ListAllInstances(Client& c, std::string_view status, bool includeConfig) {
  // Each page is decoded into a list of its own while the next one is fetched; the pages are
  // joined once at the end, so no record is moved more than once.
  std::vector<std::vector<Instance>> pages;
  ListAllInstancePages(c, status, includeConfig,
                       [&](std::vector<Instance>& items) { pages.push_back(std::move(items)); });
  std::size_t total = 0;
  for (const auto& items : pages) total += items.size();
  std::vector<Instance> all;
  all.reserve(total);
  for (auto& items : pages) {
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    std::vector<Instance>().swap(items);
  }
  return all;
}

std::vector<Instance> SearchInstances(Client& c, std::string_view query) {
  Query q;
  q.add("per_page", 25).add("q", query);
  return parseAnswer<std::vector<Instance>>(c.Get(withQuery("/api/v1/instances", q.form())),
                                            "parse instances");
}

Instance GetInstance(Client& c, std::string_view id, bool includeConfig) {
  std::string path = apiPath("/api/v1/instances/{}", id);
  if (includeConfig) path += "?include_config=true";
  return parseAnswer<Instance>(c.Get(path), "parse instance");
}

std::string CreateInstance(Client& c, const CreateInstanceRequest& req) {
  return c.Post("/api/v1/instances", req);
}

std::string StartInstance(Client& c, std::string_view id) { return instanceAction(c, id, "start"); }
std::string StopInstance(Client& c, std::string_view id) { return instanceAction(c, id, "stop"); }
std::string RestartInstance(Client& c, std::string_view id) {
  return instanceAction(c, id, "restart");
}

std::string ForceInstanceStatus(Client& c, std::string_view id, std::string_view status) {
  return c.Post(apiPath("/api/v1/admin/instances/{}/force_status", id),
                nlohmann::json{{"status", std::string(status)}});
}

std::string RestartGateway(Client& c, std::string_view id) {
  return instanceAction(c, id, "restart_gateway");
}

std::string ConfigureInstance(Client& c, std::string_view id, const ConfigureInstanceRequest& req) {
  return c.Post(apiPath("/api/v1/instances/{}/configure", id), req);
}

std::string RenameInstance(Client& c, std::string_view id, const RenameInstanceRequest& req) {
  return c.Post(apiPath("/api/v1/instances/{}/rename", id), req);
}

std::string ExecOnInstance(Client& c, std::string_view id, const ExecRequest& req) {
  return c.Post(apiPath("/api/v1/instances/{}/exec", id), req);
}

std::string GetInstanceLogs(Client& c, std::string_view id, std::string_view logType) {
  Query q;
  q.addIf(!logType.empty(), "log_type", logType);
  return c.Get(withQuery(apiPath("/api/v1/instances/{}/logs", id), q.ordered()));
}

std::vector<InstanceLog> GetInstanceLogsByPhase(Client& c, std::string_view id,
                                                std::string_view phase) {
  Query q;
  q.add("phase", phase).add("per_page", 100);  // the phase key goes out also when empty
  return parseAnswer<std::vector<InstanceLog>>(
      c.Get(withQuery(apiPath("/api/v1/instances/{}/logs", id), q.ordered())), "parse logs");
}

std::string GetChatMessages(Client& c, std::string_view id, std::int64_t limit,
                            std::string_view role, bool includeAiRequests) {
  Query q;
  q.add("limit", limit)
      .addIf(!role.empty(), "role", role)
      .addIf(includeAiRequests, "include_ai_requests", "true");
  return c.Get(withQuery(apiPath("/api/v1/instances/{}/chat_messages", id), q.ordered()));
}

std::string GetChatTimeline(Client& c, std::string_view id, std::int64_t hours,
                            std::string_view eventType) {
  Query q;
  q.add("hours", hours).add("limit", 500).addIf(!eventType.empty(), "event_type", eventType);
  return c.Get(withQuery(apiPath("/api/v1/instances/{}/chat_events", id), q.ordered()));
}

std::string DiagnoseInstance(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/instances/{}/diagnose", id));
}

std::string DiagnoseInstanceLive(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/instances/{}/diagnose?live=true", id));
}

std::string DeepDiagnoseInstance(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/instances/{}/deep_diagnose", id));
}

DiagnoseResponse GetDiagnose(Client& c, std::string_view id) {
  DiagnoseResponse r;
  c.GetJSON(apiPath("/api/v1/instances/{}/diagnose", id), r);
  return r;
}

std::string UpdateOpenClaw(Client& c, std::string_view id) {
  return instanceAction(c, id, "update_openclaw");
}
std::string FixTelegram(Client& c, std::string_view id) {
  return instanceAction(c, id, "fix_telegram");
}
std::string SelfRepair(Client& c, std::string_view id) {
  return instanceAction(c, id, "self_repair");
}

SetupTelegramResponse SetupTelegram(Client& c, std::string_view id,
                                    const SetupTelegramRequest& req) {
  return parseAnswer<SetupTelegramResponse>(
      c.Post(apiPath("/api/v1/instances/{}/setup_telegram", id), req),
      "parse setup_telegram response");
}

std::string DisconnectTelegram(Client& c, std::string_view id) {
  return instanceAction(c, id, "disconnect_telegram");
}
std::string SyncGatewayToken(Client& c, std::string_view id) {
  return instanceAction(c, id, "sync_gateway_token");
}

std::string RegenerateCaddy(Client& c, std::string_view id,
                            const std::map<std::string, nlohmann::json>& params) {
  return c.Post(apiPath("/api/v1/instances/{}/regenerate_caddy", id), params);
}

}  // namespace vandu::api
