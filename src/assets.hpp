// The web client's files, compiled into the executable.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace pontoon {

struct Asset {
  std::string_view name;
  std::string_view bytes;
};

// Every embedded file (generated at build time from web/).
std::span<const Asset> embedded_assets();

// Exact, case-sensitive lookup by file name.
std::optional<std::string_view> find_asset(std::string_view name);

}  // namespace pontoon
