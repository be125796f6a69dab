// Written here rather than taken from libcurl's URL API: curl normalises what it prints (an empty
// path becomes "/", hosts are lower-cased), while links and site addresses must come out the way
// the rest of the service prints them.
#include "base/web_url.hpp"

#include <cctype>

namespace vandu::base {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// A byte that the escaped form of a path keeps as it is.
bool pathKeeps(char c) {
  return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
         c == '=' || c == '@';
}

// A byte that a written path may hold without escaping (sub-delimiters and brackets included).
bool pathMayHold(char c) { return pathKeeps(c) || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '[' || c == ']'; }

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The escaped form of a path: as written when every byte may stand there, else the decoded
// path escaped afresh.
std::string escapedPath(std::string_view raw) {
  bool clean = true;
  for (std::size_t i = 0; i < raw.size() && clean; ++i) clean = raw[i] == '%' || pathMayHold(raw[i]);
  if (clean) return std::string(raw);
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : unescape(raw)) {
    if (pathKeeps(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool validHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = host.substr(0, close + 1);
    host = rest;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    host = host.substr(colon);
  } else {
    host = {};
  }
  // What follows the name is an optional ":digits" port.
  if (!host.empty()) {
    for (std::size_t i = 1; i < host.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(host[i]))) return false;
    }
  }
  if (!validEscapes(name)) return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || unreserved(c) || c == '%') continue;
    if (std::string_view("!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Go's resolvePath: the merged path with "." and ".." segments removed.
std::string resolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    auto slash = base.rfind('/');
    full = (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::optional<WebURL> parseWebURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  WebURL u;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(raw.substr(hash + 1));
    if (!validEscapes(u.fragment)) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-", "." up to a ":".
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      for (char s : raw.substr(0, i)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      if (!validEscapes(u.userinfo)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
    u.host = std::string(authority);
  }
  if (!validEscapes(rest)) return std::nullopt;
  u.path = escapedPath(rest);
  return u;
}

WebURL WebURL::resolve(const WebURL& ref) const {
  WebURL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUserinfo) {
    url.path = resolvePath(ref.path, "");
    return url;
  }
  if (!ref.opaque.empty()) {
    url.hasUserinfo = false;
    url.userinfo.clear();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = rawQuery;
    if (ref.fragment.empty()) url.fragment = fragment;
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.hasUserinfo = false;
    url.userinfo.clear();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.hasUserinfo = hasUserinfo;
  url.userinfo = userinfo;
  url.path = resolvePath(path, ref.path);
  return url;
}

WebURL WebURL::withoutFragment() const {
  WebURL u = *this;
  u.fragment.clear();
  return u;
}

std::string WebURL::text() const {
  std::string buf;
  if (!scheme.empty()) buf = scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      if (!host.empty() || !path.empty() || hasUserinfo) buf += "//";
      if (hasUserinfo) buf += userinfo + "@";
      buf += host;
    }
    if (!path.empty() && path.front() != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      auto colon = path.find(':');
      if (colon != std::string::npos && path.substr(0, colon).find('/') == std::string::npos) buf += "./";
    }
    buf += path;
  }
  if (forceQuery || !rawQuery.empty()) buf += "?" + rawQuery;
  if (!fragment.empty()) buf += "#" + fragment;
  return buf;
}

}  // namespace vandu::base
