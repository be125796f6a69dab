/*
 * Asks the service for the claim manifest and starts a claim run only when the answer is a new
 * one. The hash kept from the last applied claim travels as an entity tag, so an unchanged
 * manifest ends in a printed result with no file written. Otherwise the body goes to disk first,
 * and the claim run is given the path rather than the bytes. Failures leave as exceptions.
 */
#include "lifecycle/claim_pull.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "identity/home.hpp"
#include "lifecycle/phase_log.hpp"

namespace vandu::lifecycle {

VANDU_JSON_CODEC(claimPullNotModified)

namespace {

// The hash as an entity tag: in double quotes, a quote or backslash inside escaped.
std::string entityTag(std::string_view hash) {
  // For example, ab12 is sent as "ab12" and a"b as "a\"b".
  std::string out = "\"";
  for (char c : hash) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void writePulledManifest(const std::string& path, const std::string& body) {
  try {
    // Not O_TRUNC at open: a file planted by another user is refused before anything of it
    // changes.
    base::UniqueFd fd = base::openNoFollow(path, O_WRONLY | O_CREAT, 0600);
    // The mode given at open counts only for a file created there, so an existing one is narrowed
    // here, before the new body goes in.
    if (::fchmod(fd.get(), 0600) != 0) base::throwSystemError("chmod", path, errno);
    if (::ftruncate(fd.get(), 0) != 0) base::throwSystemError("truncate", path, errno);
    if (int err = base::writeAll(fd.get(), body)) base::throwSystemError("write", path, err);
    // Ownership is released first, so that fd does not close the same descriptor again.
    if (::close(fd.release()) != 0) base::throwSystemError("close", path, errno);
  } catch (...) {
    wrapError("write pulled manifest to " + path, std::current_exception());
  }
}

void runClaimPull(const ClaimEnv& env, const ClaimPullOptions& options) {
  std::string base = env.loadAPIURL ? env.loadAPIURL() : "";
  const std::string key = env.loadAPIKey ? env.loadAPIKey() : "";
  if (base.empty() || key.empty()) throw Error("no api credentials on VM (set VANDU_API_KEY or run vandu login)");
  // The request path brings its own leading slash. Only one trailing slash is dropped here.
  if (base.back() == '/') base.pop_back();

  // When this gives no text, the request goes out without a condition and the manifest is fetched
  // in full.
  const std::string applied =
      std::string(base::trimSpace(base::tryReadFile(identity::vanduPath(env.home, ".claim-applied-hash")).value_or("")));

  base::HttpGetOptions http;
  http.timeout = options.timeout;
  http.headers = {"Authorization: Bearer " + key, "Accept: application/jwt"};
  if (!applied.empty()) http.headers.push_back("If-None-Match: " + entityTag(applied));
  base::HttpResponse response;
  try {
    response = base::httpGet(base + "/api/v1/instances/me/manifest", http);
  } catch (...) {
    wrapError("manifest pull request failed", std::current_exception());
  }

  if (response.status == 304) {
    emitJSON(*env.out, claimPullNotModified{});
    return;
  }
  if (response.status != 200) {
    throw Error(fmt::format("manifest pull failed: HTTP {}: {}", response.status, base::trimSpace(response.body)));
  }
  if (response.body.empty()) throw Error("manifest pull returned empty body");
  writePulledManifest(options.manifestPath, response.body);
  runClaimApply(env, options.manifestPath, false, options.noCallback);
}

}  // namespace vandu::lifecycle
