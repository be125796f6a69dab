// Written here rather than taken from libcurl's URL API: curl normalises differently (it adds "/"
// to an empty path, lower-cases hosts, re-encodes queries and refuses references Go accepts),
// while links, redirects and site addresses must come out the way the rest of the service
// prints them.
#include "base/web_url.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vandu::base {

namespace {

enum class Mode { Path, Host, Zone, UserPassword, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a byte must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment: return false;
        case Mode::Host: case Mode::Zone: return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// The decoded text, or the error text of the first bad escape or host character.
std::string unescape(std::string_view s, Mode mode, std::string* error) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        *error = "invalid URL escape " + quote(s.substr(i, 3));
        return "";
      }
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host escapes only bytes beyond ASCII (and "%" itself); a zone may escape what it could
      // also hold as written, and the space some systems put in their interface names.
      bool refused = mode == Mode::Host ? unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25"
                     : mode == Mode::Zone ? s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host)
                                          : false;
      if (refused) {
        *error = "invalid URL escape " + quote(s.substr(i, 3));
        return "";
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      *error = "invalid character " + quote(s.substr(i, 1)) + " in host name";
      return "";
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// A path or fragment as written when that is valid, else the decoded text encoded again; the
// error text is set when the escapes are broken.
std::string escapedForm(std::string_view raw, Mode mode, std::string* error) {
  std::string decoded = unescape(raw, mode, error);
  if (!error->empty()) return "";
  if (validEncoded(raw, mode)) return std::string(raw);
  return escape(decoded, mode);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string parseHost(std::string_view host, std::string* error) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      *error = "missing ']' in host";
      return "";
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      *error = fmt::format("invalid port {} after host", quote(colonPort));
      return "";
    }
    // An IPv6 zone ("[fe80::1%25en0]") follows its own escaping rules.
    if (size_t zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      std::string out = unescape(host.substr(0, zone), Mode::Host, error);
      if (error->empty()) out += unescape(host.substr(zone, i - zone), Mode::Zone, error);
      if (error->empty()) out += unescape(host.substr(i), Mode::Host, error);
      return out;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      *error = fmt::format("invalid port {} after host", quote(colonPort));
      return "";
    }
  }
  return unescape(host, Mode::Host, error);
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The user information decoded and escaped again: "user" or "user:password".
std::string printedUserinfo(std::string_view userinfo, std::string* error) {
  size_t colon = userinfo.find(':');
  std::string out = escape(unescape(userinfo.substr(0, colon), Mode::UserPassword, error), Mode::UserPassword);
  if (colon != std::string_view::npos && error->empty()) {
    out += ':' + escape(unescape(userinfo.substr(colon + 1), Mode::UserPassword, error), Mode::UserPassword);
  }
  return out;
}

// Go's url.parse without the fragment; the error text is empty on success.
WebURL parseNoFragment(std::string_view raw, std::string* error) {
  WebURL u;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      *error = "net/url: invalid control character in URL";
      return u;
    }
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *error = "missing protocol scheme";
        return u;
      }
      u.scheme = toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      *error = "first path segment in URL cannot contain colon";
      return u;
    }
  }
  bool authority = rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///");
  if (authority) {
    std::string_view auth = rest.substr(2);
    rest = "";
    if (size_t slash = auth.find('/'); slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    size_t at = auth.rfind('@');
    u.host = parseHost(at == std::string_view::npos ? auth : auth.substr(at + 1), error);
    if (!error->empty()) return u;
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      if (!validUserinfo(userinfo)) {
        *error = "net/url: invalid userinfo";
        return u;
      }
      u.userinfo = printedUserinfo(userinfo, error);
      if (!error->empty()) return u;
      u.hasUserinfo = true;
    }
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  u.path = escapedForm(rest, Mode::Path, error);
  return u;
}

// Merges and removes dot segments as Go's resolvePath does.
std::string resolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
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
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) first = true;
      else dst += str.substr(0, index);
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

WebURL parseOrThrow(std::string_view raw) {
  std::string error;
  auto u = parseWebURL(raw, &error);
  if (!u) throw Error(error);
  return *u;
}

}  // namespace

std::optional<WebURL> parseWebURL(std::string_view raw, std::string* error) {
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  std::string fault;
  WebURL u = parseNoFragment(main, &fault);
  if (fault.empty() && hash != std::string_view::npos) {
    main = raw;
    u.fragment = escapedForm(raw.substr(hash + 1), Mode::Fragment, &fault);
  }
  if (fault.empty()) return u;
  if (error) *error = fmt::format("parse {}: {}", quote(main), fault);
  return std::nullopt;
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
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || hasUserinfo) && !(omitHost && host.empty() && !hasUserinfo)) {
      if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
      if (hasUserinfo) out += userinfo + "@";
      out += escape(host, Mode::Host);
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string resolveURLReference(std::string_view base, std::string_view ref) {
  WebURL b = parseOrThrow(base);
  return b.resolve(parseOrThrow(ref)).text();
}

}  // namespace vandu::base
