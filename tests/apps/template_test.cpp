// The app template: rendering (names, paths, placeholders, bytes kept), the route block and its
// gate editor checked by the real `caddy validate`, and the scaffold's file helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/app_name.hpp"
#include "apps/app_removal.hpp"
#include "apps/app_template.hpp"
#include "apps/caddy_route.hpp"
#include "caddy/caddy_adapt_check.hpp"
#include "caddy/caddy_reach.hpp"
#include "caddy/caddy_repair.hpp"
#include "apps/scaffold.hpp"
#include "base/error.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::apps {
namespace {

using bench::TempDir;
using bench::TempHome;
using ::testing::HasSubstr;
using ::testing::Not;

// The test port is the port plus 100 (3085 and 3185), so a mix-up of the two shows in the rendered
// text. The password is a short string that occurs nowhere else in the data, which lets a test
// search every rendered file for it.
AppTemplateData beeLog() { return {.Name = "bee-log", .Title = "Bee Log", .Port = 3085, .TestPort = 3185, .DBPassword = "pw-x"}; }

// Without a newline, find gives npos and substr returns the whole string, so a one-line text comes
// back unchanged.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Renders the whole set once, then looks at it from three sides: the exact list of paths, the
// values put into single files, and rules that hold for every file.
TEST(AppTemplate, RendersFourteenFilesForBeeLog) {
  auto files = AppTemplateFiles(beeLog());
  std::vector<std::string> paths;
  for (const auto& [p, _] : files) paths.push_back(p);
  // The order counts as well as the names: the expected list is in byte order, so the dot files
  // come first. A new template file has to be entered at its sorted place.
  EXPECT_EQ(paths, (std::vector<std::string>{".env", ".env.example", ".gitignore", "init.sql", "jest.config.js",
                                             "package.json", "public/app.js", "public/favicon.svg",
                                             "public/index.html", "public/og-image.png", "public/router.js",
                                             "server.js", "tests/api.test.js", "tests/smoke.test.js"}));
  EXPECT_EQ(files[".env"], "PORT=3085\nPGPASSWORD=pw-x\n");
  EXPECT_EQ(files[".env.example"], "PORT=3085\nPGPASSWORD=your_db_password\n");
  EXPECT_EQ(files[".gitignore"], "node_modules/\n.env\nuploads/\n");
  EXPECT_EQ(firstLine(files["init.sql"]), "-- bee-log database schema");
  // The generated tests must start the server on the test port 3185, so that they can run while
  // the app itself holds 3085.
  EXPECT_THAT(files["tests/smoke.test.js"], HasSubstr("process.env.PORT = '3185';"));
  EXPECT_THAT(files["tests/api.test.js"], HasSubstr("process.env.PORT = '3185';"));
  EXPECT_THAT(files["public/index.html"], HasSubstr("<base href=\"/apps/bee-log/\">"));
  EXPECT_THAT(files["public/index.html"], HasSubstr("<title>Bee Log</title>"));
  EXPECT_THAT(files["public/index.html"], HasSubstr("<meta name=\"vandu-ai-app\" content=\"bee-log\">"));
  EXPECT_THAT(files["package.json"], HasSubstr("\"name\": \"bee-log\""));
  EXPECT_THAT(files["server.js"], HasSubstr("process.env.PORT || 3085"));
  // The password lives in .env (0600) only, never in a file written 0644.
  for (const auto& [p, content] : files) {
    // .env is left out of the search because it is the one file that has to contain the password.
    if (p != ".env") {
      EXPECT_THAT(content, Not(HasSubstr("pw-x"))) << p;
    }
    // An opening brace pair left in the output would mean a placeholder that was copied instead of
    // replaced. The check covers the files taken without rendering too, so none of those may
    // contain that pair.
    EXPECT_THAT(content, Not(HasSubstr("{{"))) << p;
  }
  // Files without .tmpl are taken byte for byte; the picture is a 1200 × 630 PNG.
  std::string png = bench::readFile(std::string(VANDU_SOURCE_DIR) + "/src/embedded/files/apptmpl/og-image.png");
  EXPECT_EQ(files["public/og-image.png"], png);
  ASSERT_GE(png.size(), 24u);
  // The first byte of a PNG signature is not a letter (0x89), so the readable part is compared
  // from offset 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // PNG stores its numbers with the highest byte first. The casts matter where char is signed:
  // 1200 is 00 00 04 B0, and B0 taken as a negative value would set all the high bits of the
  // result.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // Width and height open the data of the IHDR chunk: 8 bytes of signature, 4 of chunk length and
  // 4 of chunk type put the width at 16 and the height at 20.
  EXPECT_EQ(be32(16), 1200u);
  EXPECT_EQ(be32(20), 630u);
  EXPECT_EQ(png[25], 2);  // colour type RGB
}

TEST(AppTemplate, OutputPathsAndPlaceholderErrors) {
  // Each pair is a stored name and the path it is written to. The ending .tmpl is dropped, a
  // leading "dot-" becomes a dot, a .test.js file goes under tests/, and the page and the picture
  // go under public/. server.js and jest.config.js stay at the top, so the .js ending alone does
  // not decide the folder.
  const std::pair<const char*, const char*> names[] = {
      {"dot-env-example.tmpl", ".env.example"}, {"dot-env.tmpl", ".env"}, {"dot-gitignore", ".gitignore"},
      {"api.test.js.tmpl", "tests/api.test.js"}, {"og-image.png", "public/og-image.png"},
      {"index.html.tmpl", "public/index.html"}, {"server.js.tmpl", "server.js"}, {"jest.config.js", "jest.config.js"},
  };
  for (const auto& [stored, out] : names) EXPECT_EQ(appTemplateOutputPath(stored), out) << stored;

  // Spaces inside the braces are allowed, as in the port's placeholder; text between placeholders
  // is kept as it is.
  EXPECT_EQ(renderAppTemplate("t", "{{.Name}}:{{ .Port }}/{{.TestPort}} {{.Title}}", beeLog()), "bee-log:3085/3185 Bee Log");
  struct Bad {
    std::string text, message;
  };
  const Bad bad[] = {
      {"x {{.Name", "parse template t: template: t:1: unclosed action"},
      {"a\n{{ if .Name }}", "parse template t: template: t:2: unsupported action \"if .Name\""},
      {"{{.Nope}}", "execute template t: template: t:1: can't evaluate field Nope in type AppTemplateData"},
  };
  for (const auto& b : bad) {
    try {
      renderAppTemplate("t", b.text, beeLog());
      // Reached only when nothing was thrown. ADD_FAILURE records that and lets the loop go on to
      // the next row, where FAIL would return from the test.
      ADD_FAILURE() << "rendered " << b.text;
    } catch (const Error& e) {
      // The message is a std::string, so this compares the text; two char pointers would be
      // compared by address.
      EXPECT_EQ(e.what(), b.message);
    }
  }
}

TEST(AppNames, ValidateAndAppDir) {
  // A hyphen at the end is accepted: only the first character has a rule of its own.
  for (std::string ok : {"notes", "bee-log", "a1-"}) EXPECT_NO_THROW(validateAppName(ok)) << ok;
  // One row for each way to fail: a digit, a capital or a hyphen at the start, no characters at
  // all, and an underscore or a dot inside.
  for (std::string bad : {"9lives", "Hive-Tracker", "-x", "", "a_b", "a.b"}) {
    try {
      validateAppName(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("(lowercase letters, digits, hyphens; must start with a letter)"));
    }
  }
  // This function judges the characters alone. "9lives" passes here although validateAppName
  // refuses it for its first character; capitals fail in both.
  EXPECT_TRUE(appNameCharsOK("9lives"));
  EXPECT_FALSE(appNameCharsOK("Hive-Tracker"));
  TempHome home;
  // The file is empty because appDir needs only the folder apps/notes, which exists once a file is
  // in it.
  home.write("apps/notes/server.js", "");
  EXPECT_EQ(appDir(home.path(), "notes"), home.path("apps/notes"));
  try {
    // A well-formed name is not enough: the folder has to exist, and the error gives the full path
    // that was looked for.
    appDir(home.path(), "gone");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "app \"gone\" not found at " + home.path("apps/gone"));
  }
}

// ---- The route block --------------------------------------------------------------------------

constexpr const char* kCaddyfile =
    "{\n"
    "    admin off\n"
    "}\n"
    ":3080 {\n"
    "    handle /gateway* {\n"
    "        reverse_proxy 127.0.0.1:3000\n"
    "    }\n"
    "    handle {\n"
    "        reverse_proxy 127.0.0.1:3081\n"
    "    }\n"
    "}\n";

// `caddy validate` of a Caddyfile; skips the test when caddy is not installed.
void expectCaddyValid(const std::string& content) {
  // The folder has to live until caddy has read the file, so it belongs to the whole function and
  // not to a smaller block.
  TempDir dir;
  std::string path = dir.path("Caddyfile");
  const std::string& text = content;
  bench::writeFile(path, text);
  // GTEST_SKIP returns from this helper only. The calling test goes on with its next line and is
  // reported as skipped if nothing else fails, so checks placed after a call still run.
  if (!bench::fileExists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  auto r = bench::caddyValidateFile(path);
  // On a failure both caddy's result and the full Caddyfile are printed, as the temporary file is
  // gone by then.
  EXPECT_EQ(r.exitCode, 0) << r << text;
}

// The route writers check the Caddyfile with the real caddy from this process, which makes
// "~/.step" in the home it runs with: that is the test's own.
TEST(CaddyRoute, BlockInsertedBeforeCatchAllAndValid) {
  // The home is declared before the environment, so it is destroyed after it: HOME never names a
  // removed folder while env is still in force.
  TempHome home;
  bench::ScopedEnv env;
  env.set("HOME", home.path());
  home.write("Caddyfile", kCaddyfile);
  addCaddyRoute(home.path("Caddyfile"), "notes", 3082);
  std::string got = home.read("Caddyfile");
  std::string block = appRouteBlock("notes", 3082);
  // The search text matches only the catch-all, since "handle /gateway*" has a path before its
  // brace. The block comes without a newline at its end, so one is added here, and every other
  // byte of the file must stay as it was.
  EXPECT_EQ(got, std::string(kCaddyfile).insert(std::string(kCaddyfile).find("    handle {"), block + "\n"));
  std::vector<std::string> lines;
  // Splits at newlines and keeps the part after the last one. When none is left, e becomes the
  // size and p then passes it, which ends the loop. A block ending in a newline would give one
  // extra, empty line and break the count of 19.
  for (size_t p = 0, e; p <= block.size(); p = e + 1) {
    e = block.find('\n', p);
    if (e == std::string::npos) e = block.size();
    lines.push_back(block.substr(p, e - p));
  }
  // Fatal on purpose: the checks below index into the list up to 17.
  ASSERT_EQ(lines.size(), 19u);
  // Crawlers: GET and HEAD of the pages, never the API, through the dashboard (no AI token).
  EXPECT_EQ(lines[0], "    @notes_bot {");
  EXPECT_EQ(lines[1], "        method GET HEAD");
  // For notes this shuts out /apps/notes/api and /apps/notes/v1/api/users, but not
  // /apps/notes/apiary, because a slash or the end has to follow "api".
  EXPECT_EQ(lines[3], "        not path_regexp (?i)^/apps/notes/(.*/)?api(/|$)");
  EXPECT_EQ(lines[4],
            "        header_regexp User-Agent (?i)twitterbot|facebookexternalhit|linkedinbot|slackbot|discordbot|"
            "whatsapp|telegrambot|skypeuripreview|googlebot|bingbot|duckduckbot|pinterest");
  // … to the dashboard's preview listener, never to its port 3081 (which serves no preview).
  EXPECT_EQ(lines[7], "        reverse_proxy unix/{$HOME}/.vandu/run/dashboard-preview.sock");
  // Both patterns are needed: the one with the star does not match the bare /apps/notes. The slash
  // before the star keeps /apps/notes-x out.
  EXPECT_EQ(lines[9], "    @notes path /apps/notes /apps/notes/*");
  EXPECT_EQ(lines[10], "    handle @notes {");
  // orig_uri is the address as the client sent it, before strip_prefix takes /apps/notes off, so
  // the login check sees which app was asked for.
  EXPECT_EQ(lines[14], "            header_up X-Forwarded-Uri {http.request.orig_uri}");
  EXPECT_EQ(lines[17], "        reverse_proxy 127.0.0.1:3082");
  expectCaddyValid(got);
  // The repair of older files writes exactly the pair that app creation writes.
  const std::string gatedOnly = got.substr(0, got.find("    @notes_bot {")) + got.substr(got.find("    @notes path"));
  // gatedOnly is the file with everything from the bot matcher up to the app's own matcher cut
  // out. The repair has to rebuild that stretch byte for byte, so the two writers cannot drift
  // apart unnoticed.
  EXPECT_EQ(caddy::backfillAppsBotBypass(gatedOnly).Content, got);

  // Present already on the same port: nothing written.
  EXPECT_EQ(addCaddyRoute(home.path("Caddyfile"), "notes", 3082), CaddyRouteChange::Present);
  EXPECT_EQ(home.read("Caddyfile"), got);
  // On another port (an adopting create whose unit says otherwise): only the port changes.
  EXPECT_EQ(addCaddyRoute(home.path("Caddyfile"), "notes", 3099), CaddyRouteChange::Replaced);
  std::string moved = got;
  // 28 is the length of the text being replaced: 14 for "reverse_proxy" and its space, 9 for the
  // address, 1 for the colon and 4 for the port.
  moved.replace(moved.find("reverse_proxy 127.0.0.1:3082"), 28, "reverse_proxy 127.0.0.1:3099");
  EXPECT_EQ(home.read("Caddyfile"), moved);
  expectCaddyValid(moved);
  // A route the owner changed is theirs: the path is there, nothing is written.
  const std::string owned = std::string(kCaddyfile).insert(
      std::string(kCaddyfile).find("    handle {"),
      "    @notes path /apps/notes /apps/notes/*\n    handle @notes {\n        respond \"closed\" 403\n"
      "        reverse_proxy 127.0.0.1:3082\n    }\n");
  home.write("Caddyfile", owned);
  // The added respond line makes this block differ from the written form. The port asked for
  // (3099) is not the one in the file (3082), and still the answer is Present, not Replaced: the
  // owner's edit outranks the port.
  EXPECT_EQ(addCaddyRoute(home.path("Caddyfile"), "notes", 3099), CaddyRouteChange::Present);
  EXPECT_EQ(home.read("Caddyfile"), owned);
}

TEST(CaddyRoute, FallbacksAndErrors) {
  TempHome home;
  bench::ScopedEnv env;
  env.set("HOME", home.path());
  home.write("Caddyfile", ":3080 {\n    respond 200\n}\n");
  addCaddyRoute(home.path("Caddyfile"), "bee-log", 3085);
  // Without a catch-all handle the block goes in as the last thing before the closing brace of the
  // site.
  EXPECT_EQ(home.read("Caddyfile"), ":3080 {\n    respond 200\n" + appRouteBlock("bee-log", 3085) + "\n}\n");
  expectCaddyValid(home.read("Caddyfile"));
  // Caddy takes the words of such a line as the addresses of one site, which is why the message
  // lists them with commas between.
  home.write("Caddyfile", "no braces at all\n");
  try {
    addCaddyRoute(home.path("Caddyfile"), "x", 3082);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("the site \"no, braces, at, all\" (line 1) is written without braces (nothing "
                                    "changed) — write the site \"no, braces, at, all\" (line 1) with braces: its address, "
                                    "then \"{\", its directives and \"}\" on a line of its own, then run `vandu app "
                                    "create x` again"));
    // The refusal comes before any write, so the owner's file keeps its bytes.
    EXPECT_EQ(home.read("Caddyfile"), "no braces at all\n");
  }
  try {
    addCaddyRoute(home.path("missing"), "x", 3082);
    FAIL();
  } catch (const Error& e) {
    // Only the fixed start of the message is compared; what follows names the path and the
    // system's reason.
    EXPECT_THAT(e.what(), HasSubstr("read Caddyfile: open "));
  }
}

TEST(CaddyRoute, PublicPrivateRoundTripRestoresTheHandle) {
  // notes-x is there because its name begins with the other one: an edit that looked for "@notes"
  // without checking where the name ends could change the wrong app.
  std::string created = std::string(kCaddyfile).insert(std::string(kCaddyfile).find("    handle {"),
                                                       appRouteBlock("notes", 3082) + "\n" +
                                                           appRouteBlock("notes-x", 3083) + "\n");
  // The last argument is the wanted state: true makes the app public by taking the login gate out,
  // false puts the gate back.
  auto pub = setCaddyAppAuth(created, "notes", true);
  ASSERT_TRUE(pub.changed);
  // The gate of notes is gone; the one of notes-x and the link-preview handles stay.
  EXPECT_EQ(pub.content.size(), created.size() - std::string(
      "        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n            copy_headers Cookie\n"
      "            header_up X-Forwarded-Uri {http.request.orig_uri}\n        }\n").size());
  EXPECT_THAT(pub.content, HasSubstr("    handle @notes {\n        uri strip_prefix /apps/notes\n"));
  EXPECT_THAT(pub.content, HasSubstr("    handle @notes-x {\n        forward_auth"));
  expectCaddyValid(pub.content);
  // Asking for the state the app already has reports no change, which makes a repeated call
  // harmless.
  EXPECT_FALSE(setCaddyAppAuth(pub.content, "notes", true).changed);

  auto priv = setCaddyAppAuth(pub.content, "notes", false);
  ASSERT_TRUE(priv.changed);
  // Taking the gate out and putting it back must give the same bytes, with the gate again ahead of
  // the strip_prefix line.
  EXPECT_EQ(priv.content, created);
  EXPECT_FALSE(setCaddyAppAuth(priv.content, "notes", false).changed);

  struct Bad {
    std::string content;
    bool isPublic;
    std::string message;
  };
  // Each row is a file the editor must refuse to touch: no route at all, a gate that is not word
  // for word the written one, a site that never closes, and, for the way back to private, a handle
  // with nothing in it.
  const Bad bad[] = {
      {kCaddyfile, true, "no Caddy route for app \"notes\" (created with `vandu app create`?)"},
      {":3080 {\n    handle @notes {\n        forward_auth x\n    }\n}\n", true,
       "the login gate of app \"notes\" is not the one vandu writes; change it by hand"},
      // vandu's words with two of the gate's lines joined: the owner's gate.
      {":3080 {\n    handle @notes {\n        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n"
       "            copy_headers Cookie header_up X-Forwarded-Uri {http.request.orig_uri}\n        }\n    }\n}\n",
       true, "the login gate of app \"notes\" is not the one vandu writes; change it by hand"},
      {":3080 {\n    handle @notes {\n        forward_auth x {\n", true,
       "no Caddy route for app \"notes\": the site \":3080\" (line 1) is never closed, so none could be added — close "
       "the site \":3080\" (line 1) with \"}\" on a line of its own, then run `vandu app create notes` again"},
      {":3080 {\n    handle @notes {\n    }\n}\n", false, "malformed Caddyfile for app \"notes\""},
  };
  for (const auto& b : bad) {
    try {
      setCaddyAppAuth(b.content, "notes", b.isPublic);
      ADD_FAILURE() << b.content;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }

  // A handle of that name in a site other than the front is found wherever it is, and Caddy's
  // reading tells that a request for the app's path on the front never reaches it there: the
  // writers' check refuses such an edit.
  bench::CaddyHome caddyHome;
  // The route sits in the site on port 4000, while the front on 3080 answers every request itself
  // with 404.
  const std::string elsewhere =
      ":4000 {\n    @notes path /apps/notes /apps/notes/*\n    handle @notes {\n        reverse_proxy 127.0.0.1:3082\n    }\n}\n"
      ":3080 {\n    respond 404\n}\n";
  const CaddyAuthEdit found = setCaddyAppAuth(elsewhere, "notes", false);
  EXPECT_TRUE(found.changed);
  // The edit also hands back the target of the handle's reverse_proxy, which the reach check below
  // needs to recognise the app's route.
  EXPECT_EQ(found.upstream, "127.0.0.1:3082");
  auto [loads, json] = caddy::testing::adaptCaddyfileText(found.content);
  // Fatal, because the reach check works on the JSON. When Caddy refuses the text, the second
  // value is printed to tell why.
  ASSERT_TRUE(loads) << json;
  // static_response is Caddy's name for the handler behind "respond". The edit itself succeeds; it
  // is this check of the adapted JSON that tells the route cannot be reached.
  EXPECT_EQ(caddy::frontRouteUnreached(json, "/apps/notes/", found.upstream, "app \"notes\"", 1),
            "a request for http://127.0.0.1:3080/apps/notes/ would not reach app \"notes\": static_response in the site "
            ":3080 answers it first");
}

TEST(CaddyRoute, RemovalCutsOnlyThatAppsBlocks) {
  TempHome home;
  bench::ScopedEnv env;
  env.set("HOME", home.path());
  home.write("Caddyfile", kCaddyfile);
  // One name is the start of the other, so a cut that matched by prefix would take hive-log along
  // with hive.
  addCaddyRoute(home.path("Caddyfile"), "hive", 3082);
  addCaddyRoute(home.path("Caddyfile"), "hive-log", 3083);
  const std::string both = home.read("Caddyfile");

  // Cutting hive leaves exactly the file that only ever had hive-log: its link-preview blocks go
  // too, the neighbour's blocks and the following line stay whole.
  auto cut = removeCaddyAppRoute(both, "hive");
  ASSERT_TRUE(cut.changed);
  // The expected text is not typed out but built in a second home by the same writer, so the test
  // stays right when the wording of the block changes.
  TempHome only;
  only.write("Caddyfile", kCaddyfile);
  addCaddyRoute(only.path("Caddyfile"), "hive-log", 3083);
  EXPECT_EQ(cut.content, only.read("Caddyfile"));
  expectCaddyValid(cut.content);

  // On disk, and a later app of the same name gets its route again.
  removeCaddyAppRouteOnDisk(home.path("Caddyfile"), "hive");
  EXPECT_EQ(home.read("Caddyfile"), cut.content);
  // A different port than before shows that a new route is written and that no leftover of the old
  // one counts as present.
  addCaddyRoute(home.path("Caddyfile"), "hive", 3090);
  EXPECT_THAT(home.read("Caddyfile"), HasSubstr("    @hive path /apps/hive /apps/hive/*\n"));

  // Nothing to cut: no gated matcher, or a block that never closes.
  for (const std::string& content : {std::string(kCaddyfile), std::string("    @hive path /apps/hive\n    handle @hive {\n")}) {
    // In the second text the matcher is there but the handle has no closing brace, so there is no
    // end to cut to and the text comes back untouched.
    auto same = removeCaddyAppRoute(content, "hive");
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.content, content);
  }
  // A missing Caddyfile is ignored.
  EXPECT_NO_THROW(removeCaddyAppRouteOnDisk(home.path("none/Caddyfile"), "hive"));
}

TEST(AppRemoval, ExpressMountsOfThatAppOnly) {
  TempHome home;
  // The mount of hive occurs twice, once indented and with another handler, and the last line has
  // no newline at its end.
  const std::string server =
      "const app = express();\n"
      "app.use('/apps/hive', require('./apps/hive'));\n"
      "app.use('/apps/hive-log', require('./apps/hive-log'));\n"
      "  app.use('/apps/hive', other);\n"
      "app.listen(3081);";
  home.write("api-server.js", server);
  removeExpressRoute(home.path(), "hive");
  // Both mounts of hive are gone, whatever their indent or handler. hive-log stays because the
  // path has to end right after "hive", and the missing final newline stays missing.
  EXPECT_EQ(home.read("api-server.js"),
            "const app = express();\napp.use('/apps/hive-log', require('./apps/hive-log'));\napp.listen(3081);");
  // No line to drop: the file is not rewritten.
  const std::string before = home.read("api-server.js");
  removeExpressRoute(home.path(), "notes");
  EXPECT_EQ(home.read("api-server.js"), before);
  TempHome empty;
  EXPECT_NO_THROW(removeExpressRoute(empty.path(), "hive"));
  // A missing api-server.js is not an error and must not be created as a side effect.
  EXPECT_FALSE(empty.exists("api-server.js"));
}

// ---- Scaffold helpers -------------------------------------------------------------------------

TEST(Scaffold, TitlesAndTileDefaults) {
  EXPECT_EQ(appTitle("hive-tracker"), "Hive Tracker");
  // Two hyphens in a row give one space: empty parts between hyphens are left out. A part that is
  // a number is kept as it is.
  EXPECT_EQ(appTitle("bee--log-2"), "Bee Log 2");
  EXPECT_EQ(appTitle("notes"), "Notes");
  struct Case {
    std::string name, emoji, description, color;
    std::string wantColor, wantEmoji, wantDescription;
  };
  // An empty emoji or colour is derived from the code points of the name, so an app looks the same
  // each time: n, o, t, e, s give 110 + 111 + 116 + 101 + 115 = 553. "teal" is not accepted and
  // falls back to the derived green, while "amber" is taken as given.
  const Case cases[] = {
      {"notes", "", "", "", "green", "\U0001F5FA\uFE0F", "Custom app"},  // code points sum to 553
      {"hivetracker", "", "", "", "purple", "\U0001F9ED", "Custom app"},  // 1176
      {"notes", "", "", "teal", "green", "\U0001F5FA\uFE0F", "Custom app"},
      {"notes", "🐝", "Hives", "amber", "amber", "🐝", "Hives"},
  };
  for (const auto& c : cases) {
    // Name and colour together tell the rows apart in a failure, as "notes" occurs three times.
    SCOPED_TRACE(c.name + " " + c.color);
    auto look = resolveTileCustomization(c.name, c.emoji, c.description, c.color);
    EXPECT_EQ(look.color, c.wantColor);
    EXPECT_EQ(look.emoji, c.wantEmoji);
    EXPECT_EQ(look.description, c.wantDescription);
  }
}

TEST(Scaffold, FreePortSkipsHeldAndRecordedPorts) {
  TempHome home;
  auto busy = [](std::set<int> held) { return [held](int p) { return held.count(p) > 0; }; };
  EXPECT_EQ(findFreePort(home.path(), busy({})), 3082);
  EXPECT_EQ(findFreePort(home.path(), busy({3082, 3083})), 3084);
  // The test port (100 higher) must be free too.
  EXPECT_EQ(findFreePort(home.path(), busy({3182, 3083})), 3084);
  // A stopped app's unit still claims its port, and its test port; the app's own unit does not.
  home.write(".config/systemd/user/old.service", appUnitText("old", "/x", 3084));
  // A port below the searched range still matters: 2986 + 100 is 3086, so this unit claims 3086 as
  // its test port.
  home.write(".config/systemd/user/low.service", appUnitText("low", "/x", 2986));
  // Only .service files count. This timer names 3085 in the same form, yet the next check still
  // gets 3085.
  home.write(".config/systemd/user/other.timer", "Environment=PORT=3085\n");
  EXPECT_EQ(findFreePort(home.path(), busy({3082, 3083})), 3085);
  // 3084 belongs to the unit old, 3085 is held and 3086 is the test port of low, which leaves
  // 3087.
  EXPECT_EQ(findFreePort(home.path(), busy({3082, 3083, 3085})), 3087);
  // Naming the app leaves its own unit out, so setting up "old" again gets its 3084 back.
  EXPECT_EQ(findFreePort(home.path(), busy({3082, 3083}), "old"), 3084);
  std::set<int> all;
  for (int p = 3082; p <= 3099; ++p) all.insert(p);
  // 0 means that no port is free. The search ends at 3099: 3100 is not held here and is still not
  // offered.
  EXPECT_EQ(findFreePort(home.path(), busy(all)), 0);
}

TEST(Scaffold, UnitTextAndStaticRoute) {
  // The whole text is fixed. server.js is given without a folder because node resolves it against
  // WorkingDirectory, and the port reaches the app through the PORT variable.
  EXPECT_EQ(appUnitText("notes", "/home/openclaw/apps/notes", 3082),
            "[Unit]\nDescription=notes\n\n[Service]\nWorkingDirectory=/home/openclaw/apps/notes\n"
            "ExecStart=/usr/bin/node server.js\nRestart=always\nEnvironment=PORT=3082\nRestartSec=5\n\n"
            "[Install]\nWantedBy=default.target\n");

  TempHome home;
  home.write("api-server.js", "const app = express();\napp.listen(1);\n// app.listen in a comment\n");
  EXPECT_TRUE(addStaticRoute(home.path(), "notes"));
  EXPECT_EQ(home.read("api-server.js"),
            "const app = express();\napp.listen(1);\n// \napp.use('/apps/notes', "
            "express.static('/home/openclaw/apps/notes/public'));\napp.listen in a comment\n");
  std::string once = home.read("api-server.js");
  // The second call finds the mount and returns false without adding another.
  EXPECT_FALSE(addStaticRoute(home.path(), "notes"));
  EXPECT_EQ(home.read("api-server.js"), once);

  home.write("api-server.js", "nothing here\n");
  try {
    addStaticRoute(home.path(), "x");
    FAIL();
  } catch (const Error& e) {
    // Both sides are char pointers, so the texts need EXPECT_STREQ; EXPECT_EQ would compare
    // addresses.
    EXPECT_STREQ(e.what(), "cannot find app.listen in api-server.js");
  }
  TempHome none;
  try {
    addStaticRoute(none.path(), "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot read api-server.js: open "));
  }
}

TEST(Scaffold, WriteFilesAndAdopt) {
  TempDir dir;
  std::map<std::string, std::string> files = {
      {".env", "PGPASSWORD=x\n"}, {"server.js", "new server"}, {"public/index.html", "new page"},
      {"tests/smoke.test.js", "t"}};
  writeScaffoldFiles(dir.path(), files, false);
  // .env holds the password and is readable by its owner only; the other files get the usual 0644.
  EXPECT_EQ(bench::fileMode(dir.path(".env")), 0600);
  EXPECT_EQ(bench::fileMode(dir.path("server.js")), 0644);
  EXPECT_EQ(bench::readFile(dir.path("public/index.html")), "new page");

  // Adopting keeps existing files, under public/ too, and lays down the missing ones.
  TempDir adopt;
  bench::writeFile(adopt.path("server.js"), "mine");
  bench::writeFile(adopt.path("public/index.html"), "my page");
  std::map<std::string, std::string> more = files;
  more["public/app.js"] = "x";
  // With true, a file that exists keeps its content even though the map brings another; with
  // false, as above, the map is simply laid down.
  writeScaffoldFiles(adopt.path(), more, true);
  EXPECT_EQ(bench::readFile(adopt.path("server.js")), "mine");
  EXPECT_EQ(bench::readFile(adopt.path("public/index.html")), "my page");
  EXPECT_EQ(bench::readFile(adopt.path("public/app.js")), "x");
  EXPECT_EQ(bench::readFile(adopt.path("tests/smoke.test.js")), "t");
  // This .env was missing and is newly written, and adopting must not loosen its mode.
  EXPECT_EQ(bench::fileMode(adopt.path(".env")), 0600);

  TempDir blocked;
  // A plain file in the place of the folder makes creating tests/ fail, and the error names the
  // file the folder was needed for.
  bench::writeFile(blocked.path("tests"), "a file");
  try {
    writeScaffoldFiles(blocked.path(), files, false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("mkdir for tests/smoke.test.js: "));
  }
}

}  // namespace
}  // namespace vandu::apps
