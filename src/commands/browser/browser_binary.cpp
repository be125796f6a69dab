#include "commands/browser/browser_binary.hpp"

#include <ostream>

namespace vandu::commands {

browser::Logger browserProgress(RunContext& ctx) {
  base::IO* io = &ctx.io;
  return [io](const std::string& message) {
    io->err() << message << '\n';
    io->err().flush();
  };
}

std::string browserBinary(RunContext& ctx, const std::string& given, std::chrono::seconds timeout) {
  if (!given.empty()) return given;
  return browser::Ensure(browser::Context::withTimeout(timeout), browserProgress(ctx));
}

}  // namespace vandu::commands
