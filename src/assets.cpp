/*
 * Scans the embedded files in order and returns a view, copying nothing.
 */
#include "assets.hpp"

namespace pontoon {

std::optional<std::string_view> find_asset(std::string_view name) {
  for (const Asset& asset : embedded_assets()) {
    if (asset.name == name) return asset.bytes;
  }
  return std::nullopt;
}

}  // namespace pontoon
