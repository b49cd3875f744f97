/*
 * Decodes UTF-8 one sequence at a time, and the validation, the lossy conversion and the
 * white-space test all walk the text by the length each step returns. That length is at least one
 * even for malformed input, so the loops always advance. Validation skips plain ASCII eight bytes
 * at a time and calls the decoder for the rest.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace pontoon::text {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether the eight bytes from `p` are all ASCII.
bool eight_ascii_bytes(const char* p) {
  std::uint64_t word;
  // memcpy because p may be unaligned; byte order does not matter, as the mask tests the same bit
  // in each byte.
  std::memcpy(&word, p, sizeof word);
  return (word & kHighBits) == 0;
}

// 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and leads
// above 0xF4 would pass U+10FFFF.
bool is_valid_lead(unsigned char lead) {
  return lead >= 0xC2 && lead <= 0xF4;
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  if (!is_valid_lead(lead)) return {0, 1, false};
  std::size_t length;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k == text.size()) return {0, k, false};
    const auto c = static_cast<unsigned char>(text[at + k]);
    // The rejected byte is not counted in the length, so decoding resumes at it and a valid
    // character there is kept.
    if (c < lo || c > hi) return {0, k, false};
    // E2 82 AC: 0x2 becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, length, true};
}

std::optional<std::size_t> utf8_error_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8 && eight_ascii_bytes(text.data() + i)) {
      i += 8;
      continue;
    }
    const Utf8Step step = decode_utf8(text, i);
    // For "a" followed by E2 82, the step at index 1 has length 2, giving 3, the text's size: the
    // sequence was cut short.
    if (!step.valid) {
      // A byte that cannot start a sequence is itself the offending one.
      return is_valid_lead(static_cast<unsigned char>(text[i])) ? i + step.length : i;
    }
    i += step.length;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      // U+FFFD takes three bytes, so the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

bool is_white_space_only(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    if (!step.valid || !is_unicode_white_space(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

}  // namespace pontoon::text
