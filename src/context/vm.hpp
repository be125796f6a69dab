// "Am I on an instance?": an instance knows its own domain name from ~/.vandu/domain, written
// when the machine was set up.
#pragma once

#include <optional>
#include <string>

namespace vandu::context {

struct VMContext {
  std::string Domain;  // the instance's own domain name
};

// The instance this machine is: the trimmed content of ~/.vandu/domain. None when the home
// folder is unknown, the file cannot be read, or it holds only white space.
std::optional<VMContext> DetectVM();

}  // namespace vandu::context
