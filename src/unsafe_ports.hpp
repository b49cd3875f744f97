#pragma once

#include <cstdint>

namespace pontoon {

// Whether web browsers refuse to connect to this port (the Fetch standard's list of "bad
// ports", such as 2049 for NFS or 6667 for IRC): a page served there can never be opened.
[[nodiscard]] bool browsers_refuse_port(std::uint16_t port);

}  // namespace pontoon
