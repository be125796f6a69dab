// A command's run function called in this process with a context the test builds: a fresh home
// folder (ctx.home), output captured in the context's IO, a client and resolver at the fake API,
// -o json on or off, and a fake clock. Neither the environment nor the process-wide IO is touched.
//
//   TestRun run(api, Format::JSON);
//   commands::runInstanceCreate(run.ctx, "box", {}, settings);
//   EXPECT_EQ(run.out(), "...");
//   EXPECT_EQ(run.clock.sleeps, (std::vector<long>{2000}));
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "commands/context.hpp"
#include "commands/globals.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "resolve/resolver.hpp"
#include "support/fake_api.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::testfix {

enum class Format { Table, JSON };

class TestRun {
 public:
  explicit TestRun(const bench::FakeAPI& api, Format format = Format::Table, std::string input = "")
      : cap_(std::move(input)),
        client(api::NewClient(api.url(), "k")),
        resolver(std::make_shared<resolve::Resolver>(client)),
        ctx{.io = cap_.io(),
            .client = client.get(),
            .resolver = resolver.get(),
            .json = format == Format::JSON,
            .clock = clock.clock(),
            .home = env_.home.path()} {
    // The plain marks of --no-color, as the in-process runs of the commands always had them.
    output::setNoColor(true);
  }
  ~TestRun() { output::setNoColor(false); }
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  std::string out() const { return cap_.out(); }
  std::string err() const { return cap_.err(); }

  // What `fn` threw; null when it returned.
  static std::exception_ptr failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

 private:
  // The run's home is its context's; the environment points there too, because the profile
  // store (config.yaml) and other process-wide readers still take it from HOME and XDG_*, and no
  // test may reach the machine's own files.
  bench::UserEnv env_;
  output::StringIO cap_;
  // The approval gate asks through the process-wide IO; in a real run that is the run context's
  // IO, so the test installs the same one.
  output::ScopedIO installed_{cap_.io()};

 public:
  bench::FakeClock clock;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<resolve::Resolver> resolver;
  commands::RunContext ctx;
};

// For the tests of the root itself (its hooks and client set-up), which work on the process-wide
// flags and client: the start-of-process state on entry, and again on exit, also when an
// assertion ends the test early.
class ProcessStateReset {
 public:
  ProcessStateReset() { commands::resetGlobals(); }
  ~ProcessStateReset() { commands::resetGlobals(); }
  ProcessStateReset(const ProcessStateReset&) = delete;
  ProcessStateReset& operator=(const ProcessStateReset&) = delete;
};

}  // namespace vandu::testfix
