// An activity text streamed through prepend_activity_text, read a few bytes at a time, as the
// unit tests and the fuzz target of the streaming insert both drive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "data_codec.hpp"

namespace pontoon {

// The text written with `front` put in front, reading `piece` bytes at a time; nothing when the
// stream declined.
inline std::optional<std::string> streamed_activity(std::string_view text, std::size_t piece,
                                                    const ActivityData& front) {
  std::size_t at = 0;
  const TextSource source = [&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min({piece, capacity, text.size() - at});
    std::copy_n(text.data() + at, n, buffer);
    at += n;
    return std::optional(n);
  };
  std::string out;
  const bool done = prepend_activity_text(front, source, [&](std::string_view p) {
    out.append(p);
    return true;
  });
  if (!done) return std::nullopt;
  return out;
}

}  // namespace pontoon
