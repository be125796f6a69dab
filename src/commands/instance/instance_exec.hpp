// `instance exec` and `instance ssh`: a shell command run on an instance through the service's
// remote-exec endpoint, and port 22 opened or closed on the instance's firewall with the previous
// rules kept aside. Exposed here for the tests of the firewall command texts.
#pragma once

#include <string_view>

namespace vandu::commands {

// The remote command of `instance ssh`: backs up ufw's IPv4 and IPv6 rule files (each only when
// no backup exists yet, so a second enable never replaces the rules saved by the first), then
// allows 22/tcp and reloads ufw. Steps joined by "&&": the first failure ends the chain.
inline constexpr std::string_view kSSHEnableCommand =
    "{ sudo test -e /etc/ufw/user.rules.pre-ssh || "
    "sudo cp /etc/ufw/user.rules /etc/ufw/user.rules.pre-ssh; } && "
    "{ sudo test -e /etc/ufw/user6.rules.pre-ssh || "
    "sudo cp /etc/ufw/user6.rules /etc/ufw/user6.rules.pre-ssh; } && "
    "sudo ufw allow 22/tcp && sudo ufw reload";

// The remote command of `instance ssh --disable`: when both backups exist, restores them, reloads
// ufw and deletes them; otherwise changes nothing and prints kSSHNoBackupMarker.
inline constexpr std::string_view kSSHDisableCommand =
    "if sudo test -e /etc/ufw/user.rules.pre-ssh && sudo test -e /etc/ufw/user6.rules.pre-ssh; "
    "then sudo cp /etc/ufw/user.rules.pre-ssh /etc/ufw/user.rules && "
    "sudo cp /etc/ufw/user6.rules.pre-ssh /etc/ufw/user6.rules && sudo ufw reload && "
    "sudo rm -f /etc/ufw/user.rules.pre-ssh /etc/ufw/user6.rules.pre-ssh; "
    "else echo NO_SSH_BACKUP; fi";

inline constexpr std::string_view kSSHNoBackupMarker = "NO_SSH_BACKUP";

}  // namespace vandu::commands
