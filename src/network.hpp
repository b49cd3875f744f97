// LAN address discovery: the machine's IPv4 addresses under which other devices on the local
// network can reach it, asked of the kernel over routing netlink sockets on every call.
//
// Error policy: nothing here fails towards the caller. A failed kernel exchange (no socket, a
// refused request, a malformed or missing reply) only shortens the list, possibly to empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pontoon {

// True unless the address text is IPv6 (contains ':'), loopback ("127.") or IPv4 link-local
// ("169.254."). Works on the text only; private, public and bridge addresses all pass.
[[nodiscard]] bool is_lan_address(std::string_view text);

// The addresses passing is_lan_address, each once, in the kernel's interface dump order, with the
// source address of the default IPv4 route moved to the front when it passes too.
//
// Blocks while it waits for the kernel (at most a few seconds); call it off the I/O threads.
[[nodiscard]] std::vector<std::string> lan_addresses();

}  // namespace pontoon
