#include "listing_text.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace pontoon {

namespace {

// The dump's escaping with ensure_ascii off: the two-character forms where JSON has them,
// \u00xx in lower case for the other control characters, every other byte as it is.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.substr(plain));
}

}  // namespace

void ListingText::string(std::string_view text) {
  text_ += '"';
  append_escaped(text_, text);
  text_ += '"';
}

void ListingText::add(std::string_view name, std::string_view path, double modified,
                      bool is_directory, std::uint64_t size) {
  text_ += empty_ ? "{\"isDirectory\":" : ",{\"isDirectory\":";
  empty_ = false;
  text_ += is_directory ? "true" : "false";
  text_ += ",\"modified\":";
  // The dump's own shortest round-trip form of a double (as "1.5", "0.0", "1e+20").
  char number[64];
  text_.append(number, nlohmann::detail::to_chars(number, number + sizeof number, modified));
  text_ += ",\"name\":";
  string(name);
  text_ += ",\"path\":";
  string(path);
  text_ += ",\"size\":";
  text_.append(number, std::to_chars(number, number + sizeof number, size).ptr);
  text_ += '}';
}

std::string ListingText::finish() {
  std::string text = std::move(text_);
  text += ']';
  text_.assign(1, '[');
  empty_ = true;
  return text;
}

}  // namespace pontoon
