// UTF-8 validation for text that arrives from outside (paths, file contents, headers).
#pragma once

#include <string_view>

namespace pontoon::http {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace pontoon::http
