// Creating (or adopting) a customer app: the project folder from the template, its npm
// dependencies, a database, a Caddy route behind the dashboard login, a systemd user service, a
// static route and a tile on the home dashboard, and a self-test through Caddy. Progress goes to
// the caller's StepLog (the command prints it); the app's place is returned.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace vandu::apps {

// Where the lines of a long run go, in order as they happen.
struct StepLog {
  std::function<void(const std::string&)> line;     // a progress line
  std::function<void(const std::string&)> success;  // a step that worked
  std::function<void(const std::string&)> warn;     // a step that failed without ending the run
  std::function<void(const std::string&)> output;   // a failed program's output (outside text)
};

// Runs a program (output and errors captured together); on failure warns "<label> failed: <err>"
// and hands the trimmed output, when there is any, to `log.output`. Whether it succeeded.
bool runOrWarn(const StepLog& log, const std::string& label, const std::vector<std::string>& argv);

struct ScaffoldParams {
  std::string home;
  std::string name;  // checked by the caller
  int port = 0;      // the app's own unit's port wins; else this one, refused when taken; 0: the first free one
  std::string emoji;
  std::string description;
  std::string color;
  // Pushes the app registry to the service after the tile is recorded (best effort).
  std::function<void()> pushRegistry;
  // Paces the look at the started unit and the self-test's retries.
  base::Clock clock = base::Clock::real();
};

struct ScaffoldResult {
  std::string name;
  int port = 0;
  bool adopting = false;  // the folder existed; the customer's files were kept
  // The steps that failed and only warned, in order: "Database setup" (no database the app's
  // role can reach), "Database schema" (init.sql refused or failed: nothing of it applied), "Caddy route", "Systemd service" (also a unit that did not start or was not
  // running a moment later), "Dashboard tile", "Self-test" (no answer, or an answer other than
  // 2xx/3xx). Empty when the app is ready. A failed registry push is warned about but not listed.
  std::vector<std::string> failedSteps{};
};

// Throws when the port is refused or none is free, or the folder, the template or the npm install
// fails; every later step only warns and
// the next one runs, and the steps that failed are listed in the result.
ScaffoldResult scaffoldApp(const ScaffoldParams& params, const StepLog& log);

// The self-test of a new app's route: GETs `url` (following redirects, five seconds per try);
// whether it passed. An answer of 2xx or 3xx passes: "Self-test passed: Caddy returned HTTP %d"
// (a private app's sign-in redirect ends on the login page). Any other status is tried again every half second
// for five seconds, since Caddy and the app may still be starting; if it stays, warnings name the
// status. No answer at all is one warning, "Self-test: could not reach Caddy at %s: %v".
bool routeSelfTest(const StepLog& log, const std::string& url, const base::Clock& clock);

}  // namespace vandu::apps
