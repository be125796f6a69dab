// Request paths, queries and answer decoding for the typed API operations.
//
// Every argument placed into a path goes in as one escaped path segment, so an id, user name or
// e-mail address can never add segments, climb out with "..", or start a query; every query key
// and value is escaped as a query component.
//
//   apiPath("/api/v1/instances/{}/logs", id)            "/api/v1/instances/a%2Fb/logs" for "a/b"
//   Query().add("status", s).add("page", 2).form()      a form query: keys in byte order
//   Query().add("limit", 5).addIf(!role.empty(), "role", role).ordered()   in the order added
//   withQuery("/api/v1/x", q.form())                    "/api/v1/x", or "/api/v1/x?" + query
//   parseAnswer<Instance>(body, "parse instance")       decodes; a failure: "parse instance: …"
//   withContext("post metrics", [&] { return c.Post(…); })   wraps a request failure likewise
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

namespace vandu::api {

namespace paths_detail {
template <class>
using Escaped = std::string;
}  // namespace paths_detail

// `pattern` with each "{}" replaced by the matching argument escaped as one path segment. The
// pattern is checked against the argument count at compile time.
template <class... Args>
std::string apiPath(fmt::format_string<paths_detail::Escaped<Args>...> pattern,
                    const Args&... args) {
  return fmt::format(pattern, base::pathEscape(args)...);
}

// Key-value pairs of a query string, escaped as query components when written out.
class Query {
 public:
  Query& add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Query& add(std::string key, std::string_view value) {
    return add(std::move(key), std::string(value));
  }
  Query& add(std::string key, const char* value) { return add(std::move(key), std::string(value)); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Query& add(std::string key, I value) {
    return add(std::move(key), std::to_string(value));
  }
  // Adds the pair only when `when` holds.
  template <class V>
  Query& addIf(bool when, std::string key, V&& value) {
    if (when) add(std::move(key), std::forward<V>(value));
    return *this;
  }

  bool empty() const { return pairs_.empty(); }
  // A form query: pairs with keys in ascending byte order (a key's values in the order added).
  std::string form() const {
    base::FormValues values;
    for (const auto& [k, v] : pairs_) values[k].push_back(v);
    return base::encodeForm(values);
  }
  // The pairs in the order they were added.
  std::string ordered() const {
    std::string out;
    for (const auto& [k, v] : pairs_) {
      if (!out.empty()) out += '&';
      out += base::queryEscape(k);
      out += '=';
      out += base::queryEscape(v);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// `path`, followed by "?" and `query` when the query is not empty.
inline std::string withQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path += '?';
    path += query;
  }
  return path;
}

// Decodes an answer body into `T` (leniently, see base/json_record.hpp); a body that does not
// decode throws "<context>: <decoding error>" with the decoding error kept as the cause.
template <class T>
T parseAnswer(std::string_view body, std::string_view context,
              base::JsonDecodeOptions options = {}) {
  try {
    return base::decodeJSON<T>(body, options);
  } catch (...) {
    wrapError(context, std::current_exception());
  }
}

// Runs `send` (a request through the client) and returns its result; a failure is thrown again as
// "<context>: <error>" with the error kept as the cause, so an APIError inside still decides the
// exit code.
template <class F>
auto withContext(std::string_view context, F&& send) -> decltype(send()) {
  try {
    return send();
  } catch (...) {
    wrapError(context, std::current_exception());
  }
}

}  // namespace vandu::api
