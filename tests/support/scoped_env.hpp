// In-process tests of code that reads the environment: ScopedEnv sets and unsets variables for
// one test and puts every touched variable back when it goes out of scope. UserEnv points HOME,
// XDG_CONFIG_HOME and XDG_CACHE_HOME at a TempHome and clears vandu's own variables.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace vandu::bench {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh home for in-process code: HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME point into it, and
// VANDU_API_KEY, VANDU_API_URL and the certificate variables are unset.
struct UserEnv {
  TempHome home;
  ScopedEnv env;
  UserEnv() {
    env.set("HOME", home.path());
    env.set("XDG_CONFIG_HOME", home.configDir());
    env.set("XDG_CACHE_HOME", home.cacheDir());
    for (const char* v : {"VANDU_API_KEY", "VANDU_API_URL", "SSL_CERT_FILE", "CURL_CA_BUNDLE",
                          "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY"}) {
      env.unset(v);
    }
  }
};

// Points HOME at a throw-away folder for as long as it lives, for in-process code that runs the
// real caddy: Caddy's certificate library makes "~/.step" in the home it runs with, which would
// otherwise be the tester's own.
class CaddyHome {
 public:
  CaddyHome() { env_.set("HOME", dir_.path()); }

 private:
  TempDir dir_{"caddy-home"};
  ScopedEnv env_;
};

}  // namespace vandu::bench
