// The instance operations: each builds its path and query, sends through the client's generic
// request path, and either returns the body or decodes it.
#include "api/instances.hpp"

#include <algorithm>

#include "api/paging.hpp"
#include "api/paths.hpp"
#include "base/json.hpp"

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

namespace {

constexpr std::size_t kInstancesPerPage = 100;

// POST to one action of an instance, without a body.
std::string instanceAction(Client& c, std::string_view id, std::string_view action) {
  return c.Post(apiPath("/api/v1/instances/{}/", id) + std::string(action));
}

// Decodes an answer body that is a JSON list of `T` and appends its items to `out`, each moved to
// the end of the list as soon as it is read; returns how many. Paged listings use it to build one
// list without holding every page apart. A body that does not decode throws exactly as
// parseAnswer<std::vector<T>> does, and `out` keeps what it held before.
template <class T>
std::size_t appendAnswer(std::vector<T>& out, std::string_view body, std::string_view context) {
  const std::size_t before = out.size();
  try {
    const nlohmann::json tree = base::parseJSON(body, base::JsonNumbers::Exact);
    if (tree.is_null()) return 0;
    if (tree.is_array()) {
      // Room grows geometrically over the pages: an exact reserve per page would move every item
      // read so far on each page.
      if (out.capacity() < before + tree.size()) out.reserve(std::max(2 * out.capacity(), before + tree.size()));
      for (const auto& item : tree) {
        // Decoded where it stays: an instance record is large, and moving each one costs more
        // than reading it.
        base::fromJSONInto(item, out.emplace_back());
      }
      return out.size() - before;
    }
  } catch (...) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  }
  // Not a list, or an item that does not decode: the whole answer decoded the usual way gives
  // the error and its text.
  std::vector<T> whole = parseAnswer<std::vector<T>>(body, context);
  for (auto& item : whole) out.push_back(std::move(item));
  return whole.size();
}

// fetchAllPages with each page decoded straight into the result: appendPage(page, all) appends
// the page's items to `all` and returns how many it appended.
template <class T, class AppendPage>
std::vector<T> fetchAllPagesInto(AppendPage&& appendPage, std::size_t perPage, std::string_view what,
                                 int maxPages = kMaxPages) {
  std::vector<T> all;
  for (int page = 1;; ++page) {
    const std::size_t n = appendPage(page, all);
    if (n < perPage) return all;
    if (page >= maxPages) {
      throw Error(fmt::format(
          "{}: stopped after {} pages of {} items: the service kept sending full pages", what,
          maxPages, perPage));
    }
  }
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

std::vector<Instance> ListAllInstances(Client& c, std::string_view status, bool includeConfig) {
  return fetchAllPagesInto<Instance>(
      [&](int page, std::vector<Instance>& all) {
        Query q;
        q.addIf(includeConfig, "include_config", "true")
            .add("page", page)
            .add("per_page", kInstancesPerPage)
            .addIf(!status.empty(), "status", status);
        const std::string body = c.Get(withQuery("/api/v1/instances", q.form()));
        return appendAnswer(all, body, fmt::format("parse instances page {}", page));
      },
      kInstancesPerPage, "list all instances");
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
