// A function run in a forked child of the test, for what only that child may change (its user,
// its namespaces, its environment), with the text it returns handed back to the test.
//
//   const std::string got = bench::inChild([] { return ::setuid(65534) == 0 ? "" : "(failed)"; },
//                                          [] { return readSomething(); });
#pragma once

#include <functional>
#include <string>

namespace vandu::bench {

// Forks; the child runs `enter`, which makes the change and returns "" or why it could not, then
// `fn`; what comes back is `enter`'s complaint, or what `fn` returned, or "(threw) <what>" when
// `fn` threw. The child is waited for before this returns.
std::string inChild(const std::function<std::string()>& enter, const std::function<std::string()>& fn);

}  // namespace vandu::bench
