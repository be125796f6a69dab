// The home folder and the instance's own folder ~/.vandu, found one way for the whole program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vandu::identity {

// $HOME when set and not empty; nothing otherwise.
std::optional<std::string> homeDir();

// $HOME, or an Error "$HOME is not defined" when it is unset or empty.
std::string requireHomeDir();

// The path of `name` under ~/.vandu ("~/.vandu/domain"); nothing when the home folder is unknown.
std::optional<std::string> vanduPath(const std::string& name);

// The name of the instance's own folder in a home folder (".vandu"), for texts that name it
// relative to the home folder; the macro serves texts joined at compile time (systemd's
// "%h/.vandu/…" in unit files).
#define VANDU_DIR_NAME ".vandu"
inline constexpr const char* kVanduDirName = VANDU_DIR_NAME;

// "<home>/.vandu": the instance's own folder in the home folder the caller names. Other modules
// keep their own files in it (phase logs, registries, markers) and get its path from here.
std::string vanduDir(const std::string& home);

// "<home>/.vandu/<rel>": a file or folder under the instance's own folder.
std::string vanduPath(const std::string& home, const std::string& rel);

// Makes <home>/.vandu (and a missing home folder) with mode 0700, whoever asks first, and
// tightens an existing folder that others may read or enter to 0700; a folder this user cannot
// change (another owner's) is left as it is. Throws SystemError "mkdir <folder>: <reason>" when
// the folder cannot be made. Every module that puts files under ~/.vandu creates it through here.
void ensureVanduDir(const std::string& home);

// Makes the folder that holds `path` and its missing parents (base::ensureDir with `mode`), for
// code that is handed a file's path rather than the home folder. When that folder is a ~/.vandu
// or lies under one, the ~/.vandu part is made (or tightened) by ensureVanduDir first. Throws
// SystemError "mkdir <folder>: <reason>".
void ensureFolderOf(const std::string& path, mode_t mode);

}  // namespace vandu::identity
