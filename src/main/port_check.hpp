// Whether tessel, started as the user the check runs as, could listen on the
// port of site-addr: a port below the system's unprivileged start needs
// CAP_NET_BIND_SERVICE unless the service manager passes the socket. The
// check's own environment never carries the passed socket (a unit's
// ExecStartPre= gets none, and neither does a manual run), so a socket the
// manager already holds on the address counts as passed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/check_finding.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

// True when `table` (the text of /proc/net/tcp or /proc/net/tcp6) holds a
// listening socket bound to exactly `address`.
bool holds_listener(std::string_view table, const SocketAddress& address);

// A refusal when the port is below the unprivileged start, this process
// lacks CAP_NET_BIND_SERVICE and no socket is passed (LISTEN_PID and
// LISTEN_FDS in `environ`) or held on the address. `source` says where
// site-addr comes from; `user` names the user ("user tessel").
void check_port(const SocketAddress& address, const std::string& source, const std::string& user, char** environ,
                CheckFindings& findings);

}  // namespace tessel
