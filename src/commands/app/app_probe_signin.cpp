// The app probes' sign-in: the sign-in URL from this executable's own `sso mint`.
#include "commands/app/app_probe_signin.hpp"

#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace vandu::commands {

// Runs this same executable as a child process to mint a ticket and returns the URL from its
// output, or throws when the child fails or prints none.
std::string mintSsoConsumeURL(const std::string& domain, const std::string& returnPath) {
  base::RunResult r = base::run({base::selfExecutable(), "sso", "mint", "--audience", domain, "--return", returnPath});
  if (!r.ok()) {
    std::string err(base::trimSpace(r.err));
    throw Error(err.empty() ? r.statusText() : err);
  }
  const std::string out(base::trimSpace(r.out));
  // Walks the lines from last to first, with `end` just past the current one. The test for zero
  // keeps `end - 1` from wrapping around.
  for (size_t end = out.size();;) {
    size_t nl = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
    size_t begin = nl == std::string::npos ? 0 : nl + 1;
    std::string line(base::trimSpace(std::string_view(out).substr(begin, end - begin)));
    if (line.rfind("http", 0) == 0) return line;
    if (nl == std::string::npos) break;
    end = nl;
  }
  throw Error("sso mint produced no URL: " + out);
}

}  // namespace vandu::commands
