// The home folder and the instance's own folder ~/.vandu, found one way for the whole program.
#pragma once

#include <optional>
#include <string>

namespace vandu::identity {

// $HOME when set and not empty; nothing otherwise.
std::optional<std::string> homeDir();

// $HOME, or an Error "$HOME is not defined" when it is unset or empty.
std::string requireHomeDir();

// The path of `name` under ~/.vandu ("~/.vandu/domain"); nothing when the home folder is unknown.
std::optional<std::string> vanduPath(const std::string& name);

}  // namespace vandu::identity
