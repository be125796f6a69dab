// A command that ends with a chosen exit code and nothing more to say (its own lines are
// printed already): thrown out of the run function, the entry point returns `code` without
// printing an error text and without the post-run notices.
#pragma once

#include "base/error.hpp"

namespace vandu::commands {

class ExitStatus : public Error {
 public:
  explicit ExitStatus(int code) : Error(""), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace vandu::commands
