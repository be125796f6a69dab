// What the real `caddy adapt` makes of a Caddyfile, for the tests of every Caddyfile writer:
// whether Caddy loads it, whether a route the writer added is reachable at its own path (in the
// :3080 server, not nested under another path or named matcher, not behind a catch-all that
// comes first), and whether the owner's lines are all still there in order.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "caddy_routes_reach.hpp"
#include "support/bench.hpp"

namespace vandu::caddy::testing {

// The run of a shell script that starts the real Caddy on files in `dir`: in a sandbox of its own,
// with `dir` as home (Caddy's own folder stays there) and as $DIR, and $UP_TRIES tries a tenth of a
// second apart while Caddy starts (ten seconds on an idle machine).
inline bench::RunOptions caddyProbeOptions(const std::string& dir) {
  bench::RunOptions o;
  o.sandbox = true;
  o.home = dir;
  o.env["DIR"] = dir;
  o.env["UP_TRIES"] = std::to_string(bench::scaled(std::chrono::seconds(10)).count() / 100);
  o.timeout = std::chrono::seconds(60);
  return o;
}

// `caddy adapt` of a Caddyfile text, with `files` beside it: (loaded, the JSON or Caddy's complaint).
inline std::pair<bool, std::string> adaptCaddyfileText(const std::string& text,
                                                       const std::vector<std::pair<std::string, std::string>>& files = {}) {
  bench::TempDir dir("adapt");
  bench::writeFile(dir.path("Caddyfile"), text);
  for (const auto& [name, content] : files) bench::writeFile(dir.path(name), content);
  bench::RunOptions o;
  o.home = dir.path();
  bench::RunResult r = bench::runProgram("caddy", {"adapt", "--config", dir.path("Caddyfile"), "--adapter", "caddyfile"}, o);
  return {r.exitCode == 0, r.exitCode == 0 ? r.out : r.out + r.err};
}

// Whether every non-blank line of `owner` is in `got`, in the same order.
inline bool keepsOwnerLines(const std::string& owner, const std::string& got, std::string* lost = nullptr) {
  const std::vector<std::string> have = base::splitLines(got);
  std::size_t at = 0;
  for (const std::string& line : base::splitLines(owner)) {
    if (base::trimSpace(line).empty()) continue;
    while (at < have.size() && have[at] != line) ++at;
    if (at == have.size()) {
      if (lost) *lost = line;
      return false;
    }
    ++at;
  }
  return true;
}

// Whether, where the owner's lines end in CRLF, every line of `got` does too, with one CR.
inline bool keepsLineBreaks(const std::string& owner, const std::string& got) {
  const std::size_t first = owner.find('\n');
  if (first == std::string::npos || first == 0 || owner[first - 1] != '\r') return true;
  for (std::size_t i = got.find('\n'); i != std::string::npos; i = got.find('\n', i + 1)) {
    if (i == 0 || got[i - 1] != '\r') return false;
    if (i > 1 && got[i - 2] == '\r' && owner.find("\r\r\n") == std::string::npos) return false;
  }
  return true;
}

// The text with every line feed ending its line as CRLF.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace vandu::caddy::testing

namespace vandu::caddy::testing {

// Owner Caddyfiles that are not the standard layout, each of which Caddy loads: every writer
// must keep each one loadable, keep its lines in order and make its route reachable in the front
// site, or change nothing and say why. (An app "notes" has its route in some; an owner block of
// that name too.) The front is the site Caddy sends a request for http://127.0.0.1:3080/ to;
// with no server on port 3080, the site that relays to the dashboard or routes /gateway; else
// the file's last site.
struct OwnerCaddyfile {
  const char* name;
  std::string text;
  bool hasPlace;                  // the front site is written with braces
  std::string listen = ":3080";   // the adapted server of the front site
  std::string why = "";             // without a place: the reason, naming the site as written and its line
  std::string kept = "";          // an owner's site outside the front, kept byte for byte
  // Where the braces are there but Caddy sends the front's requests to no site of the file: a
  // part of the reason every writer gives (nothing changed).
  std::string noFront = "";
  std::vector<std::pair<std::string, std::string>> files = {};  // files beside the Caddyfile (imports)
  std::string host = "127.0.0.1";  // the host a request to the front site names
  std::string remedy = "";  // with noFront: a part of what every writer says to change
  // Where that is a change of the file: the owner making it (this text in place of that), after
  // which the same writer adds its route, answered for Host 127.0.0.1:3080 and localhost:3080.
  std::pair<std::string, std::string> applied = {};
  // Without a place: the reason magic-fix's repair gives, naming the site's line in the file it
  // writes (with the admin off block it adds above the site).
  std::string repairedWhy = "";
};

inline std::vector<OwnerCaddyfile> ownerCaddyfiles() {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string catchAll = "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n";
  const std::string shop = "shop.example.net {\n\trespond \"shop\"\n}\n";
  const std::string www = ":80 {\n\troot * /srv/www\n\tfile_server\n}\n";
  // What the Caddy package installs as /etc/caddy/Caddyfile: one ":80" site serving static files.
  const std::string packaged =
      "# The system web server's site. Put a domain name in place of :80\n# to serve it over HTTPS.\n\n:80 {\n"
      "\t# The folder it serves.\n\troot * /usr/share/caddy\n\n\tfile_server\n\n\t# reverse_proxy localhost:8080\n}\n"
      "\n# See the web server's documentation for more.\n";
  const std::string front3080 = ":3080 {\n" + catchAll + "}\n";
  const std::string example = "http://example.com:3080 {\n\trespond \"example\"\n}\n";
  const std::string metrics = ":3080/metrics* {\n\trespond \"metrics\"\n}\n";
  const std::string relay3000 = ":3000 {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  const std::string system3000 =
      ":3000 {\n\thandle_path /gateway {\n\t\treverse_proxy 127.0.0.1:18789\n\t}\n" + catchAll + "}\n";
  return {
      {.name = "a global block and a braceless site",
       .text = "{\n\temail ops@example.com\n}\n:3080\nreverse_proxy 127.0.0.1:3081\n",
       .hasPlace = false,
       .why = "the site \":3080\" (line 4) is written without braces",
       .repairedWhy = "the site \":3080\" (line 5) is written without braces"},
      // The refusal names the site, not the snippet before it.
      {.name = "a snippet before a braceless site",
       .text = "(hdrs) {\n\theader X-A b\n}\n:3080\nimport hdrs\nreverse_proxy 127.0.0.1:3081\n",
       .hasPlace = false,
       .why = "the site \":3080\" (line 4) is written without braces",
       .repairedWhy = "the site \":3080\" (line 7) is written without braces"},
      {"a site followed by another", ":3080 {\n\trespond /a a\n}\n:4000 {\n\thandle {\n\t\trespond b\n\t}\n}\n", true},
      {"a commented catch-all", ":3080 {\n#\thandle {\n\thandle /admin/* {\n\t\trespond admin\n\t}\n" + catchAll + "}\n", true},
      {"closing braces with comments",
       ":3080 {\n\thandle /admin/* {\n\t\trespond admin\n\t} # end of admin\n" + catchAll + "} # end of site\n", true},
      {"a comment ending in a backslash", ":3080 {\n\t# routes below \\\n\thandle /static/* {\n\t\trespond s\n\t}\n" + catchAll + "}\n",
       true},
      {"a continued line", ":3080 {\n\trespond /x \\\n\t\t\"hi\" 200\n" + catchAll + "}\n", true},
      {"quoted braces in the site", ":3080 {\n\trespond /q \"}{\" 200\n\trespond /b `{x` 200\n" + catchAll + "}\n", true},
      {"nested catch-alls", ":3080 {\n\thandle_path /static/* {\n\t\thandle {\n\t\t\trespond static\n\t\t}\n\t}\n" + catchAll + "}\n",
       true},
      {"a byte-order mark without a global block", bom + ":3080 {\n" + catchAll + "}\n", true},
      {"an owner-edited crawler block of the app in this site",
       ":3080 {\n\t@notes_bot {\n\t\tpath /apps/notes /apps/notes/*\n\t\theader_regexp User-Agent (?i)slackbot\n\t}\n"
       "\thandle @notes_bot {\n\t\trespond \"no crawlers\" 403\n\t}\n" + catchAll + "}\n",
       true},
      {"an owner's own crawler block of that name in another site",
       ":4000 {\n\t@notes_bot header_regexp User-Agent (?i)bot\n\thandle @notes_bot {\n\t\trespond 403\n\t}\n}\n:3080 {\n" +
           catchAll + "}\n",
       true},
      // The front in other forms than ":3080 {".
      {"the site's brace on the next line", ":3080\n{\n" + catchAll + "}\n", true},
      {"default_bind 127.0.0.1", "{\n\tdefault_bind 127.0.0.1\n}\n:3080 {\n" + catchAll + "}\n", true, "127.0.0.1:3080"},
      // Sites on port 3080 that a request for http://127.0.0.1:3080/… never reaches, before the front.
      {"http://example.com:3080 before :3080", example + front3080, true, ":3080", "", example},
      {"http://127.0.0.2:3080 before :3080", "http://127.0.0.2:3080 {\n\trespond \"two\"\n}\n" + front3080, true,
       ":3080", "", "http://127.0.0.2:3080 {\n\trespond \"two\"\n}\n"},
      {"http://*.example.com:3080 before :3080", "http://*.example.com:3080 {\n\trespond \"any\"\n}\n" + front3080, true,
       ":3080", "", "http://*.example.com:3080 {\n\trespond \"any\"\n}\n"},
      {":3080/metrics* before :3080", metrics + front3080, true, ":3080", "", metrics},
      // A site that takes Host 127.0.0.1:3080 but not localhost:3080 is no front: a route there
      // would not answer the requests that name localhost:3080.
      {"http://127.0.0.1:3080", "http://127.0.0.1:3080 {\n" + catchAll + "}\n", true, ":3080", "", "",
       ", but no site of the Caddyfile takes the one for http://localhost:3080/", {}, "127.0.0.1",
       "add \"http://localhost:3080\" to the addresses of the site \"http://127.0.0.1:3080\" (line 1)",
       {"http://127.0.0.1:3080 {", "http://127.0.0.1:3080, http://localhost:3080 {"}},
      {"http://localhost:3080 before :3080", "http://localhost:3080 {\n\trespond \"local\"\n}\n" + front3080, true,
       ":3080", "", "http://localhost:3080 {\n\trespond \"local\"\n}\n",
       ", but the site \"http://localhost:3080\" (line 1) takes the one for http://localhost:3080/", {}, "127.0.0.1",
       "add the route by hand to both sites, or let one site take both requests"},
      {"http://127.0.0.1:3080 beside an imported http://localhost:3080",
       "http://127.0.0.1:3080 {\n" + catchAll + "}\nimport local.caddy\n", true, ":3080", "", "",
       "goes to a site that is not written in the Caddyfile itself (it comes from \"import local.caddy\")",
       {{"local.caddy", "http://localhost:3080 {\n\trespond \"local\"\n}\n"}}, "127.0.0.1",
       "add the route by hand to both sites (the one for localhost:3080 where it is written, in what \"import "
       "local.caddy\" brings in), or let one site take both requests"},
      // Caddy's own reading of ports: http_port and a placeholder make the front, another site relays too.
      {"http_port 3080 makes an http:// site the front", "{\n\thttp_port 3080\n}\n" + relay3000 + "http:// {\n" + catchAll + "}\n",
       true, ":3080", "", relay3000},
      {"a placeholder address :{$PORT:3080}", relay3000 + ":{$PORT:3080} {\n" + catchAll + "}\n", true, ":3080", "",
       relay3000},
      // CRLF line breaks: the owner's stay, and every line written ends in CRLF too.
      {"CRLF line breaks", crlf("{\n\temail ops@example.com\n}\n" + example + ":3080 {\n\trespond /a a\n" + catchAll + "}\n"),
       true, ":3080", "", crlf(example)},
      {"CRLF line breaks with a bare dashboard proxy", crlf(":3080 {\n\trespond /a a\n\treverse_proxy 127.0.0.1:3081\n}\n"), true},
      // Caddy sends the front's requests to no site of the file itself: nothing changes.
      {"the :3080 site in an imported file", "import front.caddy\n" + relay3000, true, ":3080", "", relay3000,
       "to a site that is not written in the Caddyfile itself (it comes from \"import front.caddy\")",
       {{"front.caddy", front3080}}, "127.0.0.1", "add the route by hand to that site where it is written"},
      // A site made by a snippet of the file itself: there, not missing.
      {"the :3080 site made by an imported snippet", "(site) {\n\t{args.0} {\n" + catchAll + "\t}\n}\nimport site :3080\n",
       true, ":3080", "", "", "it comes from \"import site :3080\")", {}, "127.0.0.1",
       "add the route by hand to that site where it is written (what \"import site :3080\" brings in)"},
      {"localhost:3080, served over HTTPS", "localhost:3080 {\n" + catchAll + "}\n", true, ":3080", "", "",
       "Caddy serves port 3080 over HTTPS (for localhost:3080)", {}, "127.0.0.1",
       "in the site \"localhost:3080\" (line 1), write the address \"localhost:3080\" as \"http://localhost:3080, "
       "http://127.0.0.1:3080\"",
       {"localhost:3080 {", "http://localhost:3080, http://127.0.0.1:3080 {"}},
      {"127.0.0.1:3080, served over HTTPS", "127.0.0.1:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n", true, ":3080", "", "",
       "Caddy serves port 3080 over HTTPS (for 127.0.0.1:3080)", {}, "127.0.0.1",
       "write the address \"127.0.0.1:3080\" as \"http://127.0.0.1:3080, http://localhost:3080\"",
       {"127.0.0.1:3080 {", "http://127.0.0.1:3080, http://localhost:3080 {"}},
      {"[::1]:3080, served over HTTPS", "[::1]:3080 {\n" + catchAll + "}\n", true, ":3080", "", "",
       "Caddy serves port 3080 over HTTPS (for [::1]:3080)", {}, "127.0.0.1",
       "write the address \"[::1]:3080\" as \"http://[::1]:3080, http://127.0.0.1:3080, http://localhost:3080\"",
       {"[::1]:3080 {", "http://[::1]:3080, http://127.0.0.1:3080, http://localhost:3080 {"}},
      {"several addresses on one site, one of them HTTPS on 3080", "box.internal:8080, localhost:3080 {\n" + catchAll + "}\n",
       true, ":3080", "", "", "Caddy serves port 3080 over HTTPS (for localhost:3080)", {}, "127.0.0.1",
       "in the site \"box.internal:8080, localhost:3080\" (line 1), write the address \"localhost:3080\" as "
       "\"http://localhost:3080, http://127.0.0.1:3080\"",
       {"box.internal:8080, localhost:3080 {", "box.internal:8080, http://localhost:3080, http://127.0.0.1:3080 {"}},
      {"http://localhost:3080 alone after an owner's site", shop + "http://localhost:3080 {\n" + catchAll + "}\n", true,
       ":3080", "", shop, "no site of the Caddyfile takes a request for http://127.0.0.1:3080/", {}, "127.0.0.1",
       "add \"http://127.0.0.1:3080\" to the addresses of the site \"http://localhost:3080\" (line 4)",
       {"http://localhost:3080 {", "http://localhost:3080, http://127.0.0.1:3080 {"}},
      {"https_port 3080 with a :3080 site", "{\n\thttps_port 3080\n}\n" + front3080, true, ":3080", "", "",
       "Caddy serves port 3080 over HTTPS (https_port 3080 in the global options)", {}, "127.0.0.1",
       "take \"https_port 3080\" (line 2) out of the global options", {"\thttps_port 3080\n", ""}},
      // Caddy's reading is not whole: two servers share the address, a server setting acts before
      // any site, or nothing listens on 127.0.0.1 although a site is on port 3080.
      {"two servers on 127.0.0.1:3080", "localhost:3080 {\n\trespond \"local\"\n}\n:3080 {\n\tbind 0.0.0.0\n" + catchAll + "}\n",
       true, ":3080", "", "", "more than one of Caddy's servers takes connections to 127.0.0.1:3080", {}, "127.0.0.1",
       // Taking the bind out would leave port 3080 HTTPS for localhost:3080: no change is given,
       // the site with the bind is named.
       "change the site \":3080\" (line 4) with \"bind 0.0.0.0\" (line 5) by hand: the change vandu would suggest "
       "(take \"bind 0.0.0.0\" (line 5) out of the site \":3080\" (line 4)) does not do, as Caddy reads a copy of the "
       "file so changed: a request for http://127.0.0.1:3080/"},
      {"listener_wrappers for every server", "{\n\tservers {\n\t\tlistener_wrappers {\n\t\t\thttp_redirect\n\t\t\ttls\n\t\t}\n\t}\n}\n" +
                                                 front3080,
       true, ":3080", "", "", "the listener_wrappers http_redirect, tls", {}, "127.0.0.1",
       "take \"listener_wrappers {\" (line 3) out of the global \"servers\" options",
       {"\t\tlistener_wrappers {\n\t\t\thttp_redirect\n\t\t\ttls\n\t\t}\n", ""}},
      {"protocols h3 for :3080", "{\n\tservers :3080 {\n\t\tprotocols h3\n\t}\n}\n" + front3080, true, ":3080", "", "",
       "the protocols h3, without h1", {}, "127.0.0.1",
       "add h1 to \"protocols h3\" (line 3) in the global \"servers\" options", {"protocols h3", "protocols h3 h1"}},
      {"a :3080 site bound to ::1 only", ":3080 {\n\tbind ::1\n" + catchAll + "}\n", true, ":3080", "", "",
       "nothing of Caddy's listens on 127.0.0.1:3080: port 3080 is bound to [::1]:3080 only", {}, "127.0.0.1",
       "add 127.0.0.1 to \"bind ::1\" (line 2) of the site \":3080\" (line 1)", {"bind ::1", "bind ::1 127.0.0.1"}},
      // The kernel hands connections to 127.0.0.1 to the listener bound to it, before the one
      // bound to every address: the bound site is the front.
      {"a site bound to 127.0.0.1 beside an unbound :3080", ":3080 {\n\trespond \"all\"\n}\n:3080 {\n\tbind 127.0.0.1\n" +
                                                              catchAll + "}\n",
       true, "127.0.0.1:3080", "", ":3080 {\n\trespond \"all\"\n}\n"},
      // Another site makes port 3080 HTTPS: writing it for plain HTTP leaves localhost:3080 to it,
      // so no change is given and that site is named.
      {"localhost:3080 beside the :3080 front", "localhost:3080 {\n\trespond \"LH\"\n}\n" + front3080, true, ":3080", "", "",
       "Caddy serves port 3080 over HTTPS (a site of it sets up TLS)", {}, "127.0.0.1",
       "change the site \"localhost:3080\" (line 1), whose address makes port 3080 HTTPS, by hand: the change vandu "
       "would suggest (in the site \"localhost:3080\" (line 1), write the address \"localhost:3080\" as "
       "\"http://localhost:3080\") does not do, as Caddy reads a copy of the file so changed: a request for "
       "http://localhost:3080/"},
      {"localhost:3080 with auto_https off", "{\n\tauto_https off\n}\nlocalhost:3080 {\n" + catchAll + "}\n", true, ":3080",
       "", "", "Caddy serves port 3080 over HTTPS (a site of it sets up TLS)", {}, "127.0.0.1",
       "in the site \"localhost:3080\" (line 4), write the address \"localhost:3080\" as \"http://localhost:3080, "
       "http://127.0.0.1:3080\"",
       {"localhost:3080 {", "http://localhost:3080, http://127.0.0.1:3080 {"}},
      // Caddy sends a site whose address has a path only the requests for that path.
      {"a :3080/api/* site", ":3080/api/* {\n\treverse_proxy 127.0.0.1:3081\n}\n", true, ":3080", "", "",
       "no site of the Caddyfile takes a request for http://127.0.0.1:3080/", {}, "127.0.0.1",
       "in the site \":3080/api/*\" (line 1), write the address \":3080/api/*\" without its path, as \":3080\"",
       {":3080/api/* {", ":3080 {"}},
      // An owner's handle or handle_path block that takes the front's requests before the place a
      // route usually goes (an app's route, a handle of a named matcher, answers only before it).
      {"a handle @matcher for 127.0.0.1 and a respond after it",
       ":3080 {\n\t@local host 127.0.0.1\n\thandle @local {\n\t\trespond \"local\"\n\t}\n\trespond 403\n}\n", true},
      // The front's requests for localhost:3080 go into an owner's block before the catch-all: the
      // route goes ahead of it, so that they reach the route too.
      {.name = "a handle @matcher for localhost before the catch-all",
       .text = ":3080 {\n\t@lh host localhost\n\thandle @lh {\n\t\trespond \"lh\"\n\t}\n" + catchAll + "}\n",
       .hasPlace = true,
       .host = "localhost"},
      {"a handle_path that takes every request", ":3080 {\n\thandle_path /* {\n\t\troot * /srv/www\n\t\tfile_server\n\t}\n}\n",
       true},
      {.name = "a host-name site on 3080 without braces",
       .text = "localhost:3080\nreverse_proxy 127.0.0.1:3081\n",
       .hasPlace = false,
       .why = "the site \"localhost:3080\" (line 1) is written without braces",
       .repairedWhy = "the site \"localhost:3080\" (line 4) is written without braces"},
      // No site on port 3080, as the system Caddy's file has it.
      {"the Caddy package's system file: one :80 site", packaged, true, ":80"},
      {"a :3000 system site that relays to the dashboard, then another site", system3000 + www, true, ":3000", "", www},
      {"a host-name front after an owner's site", shop + "box.example.com {\n\treverse_proxy 127.0.0.1:3081\n}\n",
       true, ":443", "", shop, "", {}, "box.example.com"},
      {.name = "a :80 site without braces",
       .text = ":80\nroot * /srv/www\nfile_server\n",
       .hasPlace = false,
       .listen = ":80",
       .why = "the site \":80\" (line 1) is written without braces",
       .repairedWhy = "the site \":80\" (line 4) is written without braces"},
  };
}

}  // namespace vandu::caddy::testing
