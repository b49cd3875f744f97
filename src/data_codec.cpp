// Direct reading and writing of the data files' text.
//
// The reader mirrors nlohmann's strict parser as parse_strict drives it: the RFC 8259 grammar,
// white space limited to space, tab, line feed and carriage return, a UTF-8 byte order mark
// skipped at the very start, numbers that overflow a double refused, duplicate keys refused in
// every object, and at most 128 nested arrays and objects.

#include "data_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "record_schema.hpp"
#include "text/line_column.hpp"
#include "text/utf8.hpp"

namespace pontoon {

namespace {

// ---------------------------------------------------------------------------------------------
// Bytes eight at a time. Each test sets the high bit of every byte it matches; bytes above the
// first match may be flagged wrongly (a borrow), so only the lowest flag counts.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

std::uint64_t bytes_below(std::uint64_t word, std::uint8_t limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}

std::uint64_t bytes_equal(std::uint64_t word, char c) {
  return bytes_below(word ^ (kOnes * static_cast<std::uint8_t>(c)), 1);
}

// Quote, backslash and control characters end a plain run in a JSON string.
std::uint64_t string_specials(std::uint64_t word) {
  return bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_below(word, 0x20);
}

bool is_string_special(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The first quote, backslash or control character at or after `p`, or `end`.
const char* find_string_special(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    const std::uint64_t hits = string_specials(load_word(p));
    if (hits == 0) continue;
    // The lowest flagged byte is always a true match.
    if constexpr (std::endian::native == std::endian::little) {
      return p + std::countr_zero(hits) / 8;
    }
    break;
  }
  while (p != end && !is_string_special(*p)) ++p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Reading.

constexpr std::size_t kMaxDepth = 128;

// Thrown by the reader on a text that breaks the JSON grammar; caught in read_file_text.
struct Malformed {};

// Thrown by the reader on a wrong shape in text that is well-formed up to there: a wrong type,
// an out-of-range integer, a duplicate key, a missing required key or too deep nesting.
struct WrongShape {
  std::size_t offset;  // of the offending key, value or object
  std::string description;
};

[[noreturn]] void malformed() {
  throw Malformed{};
}

// The text of one number token and what kind of value nlohmann makes of it.
struct Number {
  std::string_view text;
  bool negative;
  bool integral;  // no fraction and no exponent
};

// The magnitude of an integral number, and whether nlohmann keeps it as an integer (64 bits,
// signed or unsigned) rather than as a floating-point number.
struct IntegerValue {
  std::uint64_t magnitude;
  bool fits;
};

IntegerValue integer_value(const Number& n) {
  const std::string_view digits = n.negative ? n.text.substr(1) : n.text;
  const std::uint64_t limit =
      n.negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit_tens = limit / 10;
  const std::uint64_t limit_last_digit = limit % 10;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > limit_tens || (value == limit_tens && digit > limit_last_digit)) return {0, false};
    value = value * 10 + digit;
  }
  return {value, true};
}

// Keys of one object that are kept only to refuse a repeated one. The set is made on the first
// key: most record objects have no unknown key at all.
class KeySet {
 public:
  void add(std::string_view key, std::size_t offset) {
    if (!keys_) keys_ = std::make_unique<std::unordered_set<std::string>>();
    if (!keys_->emplace(key).second) throw WrongShape{offset, duplicate_key_text(key)};
  }

 private:
  std::unique_ptr<std::unordered_set<std::string>> keys_;
};

// A cursor over the text with one reading function per JSON token or value.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - begin_); }

  // Skips white space; then the offset of the next token and its first byte ('\0' at the end).
  std::size_t value_offset() {
    skip_white_space();
    return static_cast<std::size_t>(p_ - begin_);
  }
  char peek() {
    skip_white_space();
    return p_ == end_ ? '\0' : *p_;
  }

  // Where the next byte would be read.
  const char* position() const { return p_; }

  void expect(char c) {
    if (!consume(c)) malformed();
  }

  // Skips white space, then `c` if it stands there.
  bool consume(char c) {
    skip_white_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The JSON type of the value that starts here, as the document reader names it. A text that
  // starts no value breaks the grammar.
  std::string_view value_type_name() {
    switch (peek()) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default: {
        const Number n = number();
        return n.integral && integer_value(n).fits ? "integer" : "floating-point number";
      }
    }
  }

  void skip_byte_order_mark() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  // Only white space may follow the value.
  void expect_end() {
    skip_white_space();
    if (p_ != end_) malformed();
  }

  // `{ "key": value, ... }`; `on_member(key, key_offset)` must read the value. The key stays
  // valid only until the next string is read.
  template <class OnMember>
  void object(OnMember&& on_member) {
    expect('{');
    object_rest(on_member);
  }

  // The same, after the opening brace.
  template <class OnMember>
  void object_rest(OnMember&& on_member) {
    if (consume('}')) return;
    do {
      const std::size_t key_offset = value_offset();
      const std::string_view key = string();
      expect(':');
      on_member(key, key_offset);
    } while (consume(','));
    expect('}');
  }

  // `[ value, ... ]`; `on_element()` must read each element.
  template <class OnElement>
  void array(OnElement&& on_element) {
    expect('[');
    array_rest(on_element);
  }

  // The same, after the opening bracket.
  template <class OnElement>
  void array_rest(OnElement&& on_element) {
    if (consume(']')) return;
    do {
      on_element();
    } while (consume(','));
    expect(']');
  }

  // The decoded string; it points into the text, or into a buffer reused by the next string
  // that holds escapes.
  std::string_view string() {
    expect('"');
    return string_rest();
  }

  // The same, after the opening quote.
  std::string_view string_rest() {
    const char* start = p_;
    p_ = find_string_special(p_, end_);
    if (p_ != end_ && *p_ == '"') return {start, static_cast<std::size_t>(p_++ - start)};
    scratch_.assign(start, p_);
    decode_rest(scratch_);
    return scratch_;
  }

  bool boolean() {
    skip_white_space();
    if (literal("true")) return true;
    if (!literal("false")) malformed();
    return false;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  Number number() {
    skip_white_space();
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (at('0')) {
      ++p_;
    } else {
      digits();
    }
    bool integral = true;
    if (at('.')) {
      ++p_;
      digits();
      integral = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      digits();
      integral = false;
    }
    return {{start, static_cast<std::size_t>(p_ - start)}, negative, integral};
  }

  // Checks any value without keeping it; `depth` counts the arrays and objects around it.
  void skip_value(std::size_t depth) {
    skip_white_space();
    switch (p_ == end_ ? '\0' : *p_) {
      case '{':
        skip_object(depth + 1);
        return;
      case '[':
        skip_array(depth + 1);
        return;
      case '"':
        (void)string();
        return;
      case 't':
      case 'f':
      case 'n':
        if (!literal("true") && !literal("false") && !literal("null")) malformed();
        return;
      default:
        skip_number();
    }
  }

 private:
  void skip_white_space() {
    while (p_ != end_ && is_white_space(*p_)) {
      ++p_;
      skip_spaces();
    }
  }

  // Indentation: a run of spaces, eight at a time.
  void skip_spaces() {
    if constexpr (std::endian::native == std::endian::little) {
      for (; end_ - p_ >= 8; p_ += 8) {
        const std::uint64_t others = load_word(p_) ^ (kOnes * ' ');
        if (others != 0) {
          p_ += std::countr_zero(others) / 8;
          return;
        }
      }
    }
  }

  // Space, tab, line feed or carriage return, as one test on a bit set.
  static bool is_white_space(char c) {
    constexpr std::uint64_t kSet = 1ULL << ' ' | 1ULL << '\t' | 1ULL << '\n' | 1ULL << '\r';
    const auto b = static_cast<unsigned char>(c);
    return b <= ' ' && ((kSet >> b) & 1) != 0;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  void skip_object(std::size_t depth) {
    refuse_too_deep(depth);
    KeySet keys;
    object([&](std::string_view key, std::size_t key_offset) {
      keys.add(key, key_offset);
      skip_value(depth);
    });
  }

  void skip_array(std::size_t depth) {
    refuse_too_deep(depth);
    array([&] { skip_value(depth); });
  }

  // p_ stands on the bracket that opens the container at `depth`.
  void refuse_too_deep(std::size_t depth) const {
    if (depth > kMaxDepth) {
      throw WrongShape{static_cast<std::size_t>(p_ - begin_), too_deep_text(kMaxDepth)};
    }
  }

  // nlohmann refuses a number that overflows a double; integers too big for 64 bits become
  // doubles there as well (an integer of up to 20 characters is always finite).
  void skip_number() {
    const Number n = number();
    if (n.integral && n.text.size() <= 20) return;
    const std::string copy(n.text);
    if (!std::isfinite(std::strtod(copy.c_str(), nullptr))) malformed();
  }

  // One or more.
  void digits() {
    if (!at_digit()) malformed();
    while (at_digit()) ++p_;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool at_digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  // Appends the rest of a string whose plain start is in `out`; p_ stands on a special byte
  // or at the end.
  void decode_rest(std::string& out) {
    for (;;) {
      if (p_ == end_) malformed();
      const char c = *p_++;
      if (c == '"') return;
      if (c != '\\') malformed();  // a control character
      escape(out);
      const char* run = p_;
      p_ = find_string_special(p_, end_);
      out.append(run, p_);
    }
  }

  void escape(std::string& out) {
    if (p_ == end_) malformed();
    switch (*p_++) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        append_utf8(out, code_point());
        return;
      default:
        malformed();
    }
  }

  // After "\u": four hex digits, or a surrogate pair as two escapes.
  char32_t code_point() {
    const char32_t first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) malformed();  // a lone low surrogate
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') malformed();
    p_ += 2;
    const char32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) malformed();
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  char32_t hex4() {
    if (end_ - p_ < 4) malformed();
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        malformed();
      }
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  }

  static void append_utf8(std::string& out, char32_t cp) {
    auto byte = [&](char32_t b) { out += static_cast<char>(b); };
    if (cp < 0x80) {
      byte(cp);
    } else if (cp < 0x800) {
      byte(0xC0 | (cp >> 6));
      byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      byte(0xE0 | (cp >> 12));
      byte(0x80 | ((cp >> 6) & 0x3F));
      byte(0x80 | (cp & 0x3F));
    } else {
      byte(0xF0 | (cp >> 18));
      byte(0x80 | ((cp >> 12) & 0x3F));
      byte(0x80 | ((cp >> 6) & 0x3F));
      byte(0x80 | (cp & 0x3F));
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string scratch_;
};

// Which record object is being read: the whole file, or an element of a list.
struct Where {
  std::string_view list;
  std::size_t index = 0;

  std::string text() const { return list.empty() ? std::string() : element_where(list, index); }
};

// The member being read, for error texts.
struct MemberPlace {
  std::string_view key;
  const Where& where;
};

template <class Record>
Record read_record(Scanner& in, std::size_t depth, const Where& where);

template <class Value>
[[noreturn]] void wrong_type(Scanner& in, const MemberPlace& m) {
  const std::size_t offset = in.value_offset();
  throw WrongShape{offset, wrong_type_text(m.key, m.where.text(), in.value_type_name(),
                                           expected_json_type<Value>())};
}

// `depth` counts the arrays and objects around the value.
void read_value(Scanner& in, std::string& out, const MemberPlace& m, std::size_t) {
  if (!in.consume('"')) wrong_type<std::string>(in, m);
  out = in.string_rest();
}

void read_value(Scanner& in, bool& out, const MemberPlace& m, std::size_t) {
  const char c = in.peek();
  if (c != 't' && c != 'f') wrong_type<bool>(in, m);
  out = in.boolean();
}

// An integer from 0 to the type's maximum. "-0" is the one signed integer that fits: nlohmann
// reads it as the signed integer 0.
template <class Unsigned>
requires std::unsigned_integral<Unsigned>
void read_value(Scanner& in, Unsigned& out, const MemberPlace& m, std::size_t) {
  const char c = in.peek();
  if (c != '-' && (c < '0' || c > '9')) wrong_type<Unsigned>(in, m);
  const Number n = in.number();
  const std::size_t offset = in.offset_of(n.text.data());
  const IntegerValue value = n.integral ? integer_value(n) : IntegerValue{0, false};
  constexpr std::string_view expected = expected_json_type<Unsigned>();
  if (!value.fits) {
    throw WrongShape{offset,
                     wrong_type_text(m.key, m.where.text(), "floating-point number", expected)};
  }
  if (value.magnitude == 0) {
    out = 0;
    return;
  }
  if (n.negative || value.magnitude > std::numeric_limits<Unsigned>::max()) {
    throw WrongShape{offset, out_of_range_text(m.key, m.where.text(), n.text, expected)};
  }
  out = static_cast<Unsigned>(value.magnitude);
}

template <class Element>
void read_value(Scanner& in, std::vector<Element>& out, const MemberPlace& m, std::size_t depth) {
  if (!in.consume('[')) wrong_type<std::vector<Element>>(in, m);
  Where element{m.key, 0};
  in.array_rest([&] {
    out.push_back(read_record<Element>(in, depth + 1, element));
    ++element.index;
  });
}

// One record object; `depth` counts the arrays and objects around it. Defaults of missing keys
// are made only after the whole object has been checked.
template <class Record>
Record read_record(Scanner& in, std::size_t depth, const Where& where) {
  const std::size_t start = in.value_offset();
  if (!in.consume('{'))
    throw WrongShape{start, not_an_object_text(where.text(), in.value_type_name())};
  Record record;
  std::uint32_t given = 0;
  KeySet unknown;
  in.object_rest([&](std::string_view key, std::size_t key_offset) {
    bool known = false;
    for_each_field<Record>([&](const auto& f, std::size_t index) {
      if (known || f.key != key) return;
      known = true;
      if (((given >> index) & 1U) != 0) throw WrongShape{key_offset, duplicate_key_text(key)};
      given |= 1U << index;
      read_value(in, record.*f.member, MemberPlace{f.key, where}, depth + 1);
    });
    if (!known) {
      unknown.add(key, key_offset);
      in.skip_value(depth + 1);
    }
  });
  for_each_field<Record>([&](const auto& f, std::size_t index) {
    if (((given >> index) & 1U) != 0) return;
    if (f.when_missing == WhenMissing::Required) {
      throw WrongShape{start, missing_key_text(f.key, where.text())};
    }
    fill_missing(record.*f.member, f.when_missing);
  });
  return record;
}

// ---------------------------------------------------------------------------------------------
// Writing: dump(2)'s layout and escaping.

std::string hex_byte(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  return {kHex[b >> 4], kHex[b & 0x0F]};
}

// Whether no byte has its high bit set, with no branch per byte (most strings are short).
bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t bits = 0;
  if (n >= 8) {
    for (std::size_t i = 0; n - i >= 8; i += 8) bits |= load_word(p + i);
    bits |= load_word(p + n - 8);  // the rest, overlapping what was read
  } else {
    for (std::size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  }
  return (bits & kHighBits) == 0;
}

// dump refuses a string that is not valid UTF-8, naming the byte where decoding gave up.
void check_utf8(std::string_view text) {
  if (is_ascii(text)) return;
  const std::optional<std::size_t> bad = text::utf8_error_at(text);
  if (!bad) return;
  if (*bad == text.size()) {
    throw Json::type_error::create(
        316, "incomplete UTF-8 string; last byte: 0x" + hex_byte(text.back()), nullptr);
  }
  throw Json::type_error::create(
      316, "invalid UTF-8 byte at index " + std::to_string(*bad) + ": 0x" + hex_byte(text[*bad]),
      nullptr);
}

template <class Record>
void check_strings(const Record& record);

void check_member(const std::string& s) {
  check_utf8(s);
}
void check_member(bool) {}
void check_member(std::uint16_t) {}
void check_member(std::uint64_t) {}
template <class Element>
void check_member(const std::vector<Element>& list) {
  for (const Element& e : list) check_strings(e);
}

// Every string, in the order dump meets them.
template <class Record>
void check_strings(const Record& record) {
  for_each_member(record, [](std::string_view, const auto& member) { check_member(member); });
}

// Thrown by the writer when the sink refuses a piece; caught in write_file_text.
struct SinkStopped {};

// The text is collected in a buffer that goes to the sink whenever it holds kPiece bytes and
// the next part would not fit; each part is stored without further capacity checks. Strings
// must have been checked (check_strings).
class TextWriter {
 public:
  static constexpr std::size_t kPiece = 256 * 1024;  // fewer writes cost less than more memory
  static constexpr std::size_t kSlack = 16;

  explicit TextWriter(const TextSink& sink) : sink_(sink) {}

  // A record object whose opening brace stands at `indent`.
  template <class Record>
  void record(const Record& r, std::size_t indent) {
    open_record();
    bool first = true;
    for_each_member(r, [&](std::string_view name, const auto& member) {
      key(name, indent + 2, first);
      first = false;
      value(member, indent + 2);
    });
    close_record(indent);
  }

  // The pieces of a record written member by member: `{`, then each member's key followed by
  // its value, then the closing brace on a line of its own at `indent`.
  void open_record() { put("{"); }
  void key(std::string_view key, std::size_t indent, bool first) {
    member_start(key, indent, first);
  }
  void close_record(std::size_t indent) {
    new_line(indent);
    put("}");
  }

  // A list written element by element; `indent` is that of the line holding its key.
  template <class Element>
  void list_element(const Element& e, std::size_t indent, bool first) {
    put(first ? "[" : ",");
    new_line(indent + 2);
    record(e, indent + 2);
  }
  // List elements already in their written form (each from its line break on, with the commas
  // between them), as list_element would write them.
  void written_elements(std::string_view text, bool first) {
    put(first ? "[" : ",");
    if (text.size() < kPiece) {
      put(text);
      return;
    }
    flush();  // a long run goes to the sink as it is, without a copy
    if (!sink_(text)) throw SinkStopped{};
  }
  void close_list(std::size_t indent, bool empty) {
    if (empty) {
      put("[]");
      return;
    }
    new_line(indent);
    put("]");
  }

  void finish() { flush(); }

 private:
  // `,` unless first, the line break and indentation, then `"key": `.
  [[gnu::always_inline]] void member_start(std::string_view key, std::size_t indent, bool first) {
    char* out = room(key.size() + indent + 6);
    if (!first) *out++ = ',';
    out = line_break(out, indent);
    *out++ = '"';
    std::memcpy(out, key.data(), key.size());
    out += key.size();
    std::memcpy(out, "\": ", 3);
    done(out + 3);
  }

  void value(const std::string& s, std::size_t) { string(s); }
  void value(bool b, std::size_t) { put(b ? "true" : "false"); }
  void value(std::uint64_t n, std::size_t) {
    char* out = room(20);
    done(std::to_chars(out, out + 20, n).ptr);
  }
  void value(std::uint16_t n, std::size_t indent) { value(std::uint64_t{n}, indent); }

  template <class Element>
  void value(const std::vector<Element>& list, std::size_t indent) {
    bool first = true;
    for (const Element& e : list) {
      list_element(e, indent, first);
      first = false;
    }
    close_list(indent, list.empty());
  }

  // At most six bytes for each byte of the string (\u00XX), and two quotes. Plain bytes are
  // copied eight at a time.
  void string(std::string_view s) {
    char* out = room(2 + 6 * s.size());
    *out++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p != end) {
      if (end - p >= 8) {
        const std::uint64_t word = load_word(p);
        if (string_specials(word) == 0) {
          std::memcpy(out, &word, sizeof word);
          out += sizeof word;
          p += sizeof word;
          continue;
        }
      }
      const char c = *p++;
      if (is_string_special(c)) {
        out = escape(out, c);
      } else {
        *out++ = c;
      }
    }
    *out++ = '"';
    done(out);
  }

  static char* escape(char* out, char c) {
    *out++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *out++ = c;
        return out;
      case '\b':
        *out++ = 'b';
        return out;
      case '\f':
        *out++ = 'f';
        return out;
      case '\n':
        *out++ = 'n';
        return out;
      case '\r':
        *out++ = 'r';
        return out;
      case '\t':
        *out++ = 't';
        return out;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto b = static_cast<unsigned char>(c);
        std::memcpy(out, "u00", 3);
        out[3] = kHex[b >> 4];
        out[4] = kHex[b & 0x0F];
        return out + 5;
      }
    }
  }

  void put(std::string_view text) {
    char* out = room(text.size());
    std::memcpy(out, text.data(), text.size());
    done(out + text.size());
  }

  void new_line(std::size_t indent) { done(line_break(room(1 + indent), indent)); }

  // The usual indentations are stored as sixteen spaces whatever their width, which room()
  // leaves space for: cheaper than a call to memset.
  static char* line_break(char* out, std::size_t indent) {
    static constexpr char kSpaces[] = "                ";
    *out++ = '\n';
    if (indent <= kSlack) {
      std::memcpy(out, kSpaces, kSlack);
    } else {
      std::memset(out, ' ', indent);
    }
    return out + indent;
  }

  // Where the next part of at most `n` bytes goes (with kSlack bytes to spare); done() marks its
  // end.
  char* room(std::size_t n) {
    if (buffer_.size() - length_ < n + kSlack) make_room(n + kSlack);
    return buffer_.data() + length_;
  }

  void done(const char* end) { length_ = static_cast<std::size_t>(end - buffer_.data()); }

  // The buffer grows to kPiece bytes, so that a small record takes little memory; from then on
  // it is emptied into the sink instead (and grows again only for one very long string).
  void make_room(std::size_t n) {
    if (buffer_.size() >= kPiece) flush();
    const std::size_t needed = length_ + n;
    if (buffer_.size() >= needed) return;
    const std::size_t doubled = std::min(std::max<std::size_t>(2 * buffer_.size(), 4096), kPiece);
    buffer_.resize(std::max(needed, doubled));
  }

  void flush() {
    if (length_ == 0) return;
    if (!sink_(std::string_view(buffer_.data(), length_))) throw SinkStopped{};
    length_ = 0;
  }

  const TextSink& sink_;
  std::string buffer_;  // the pending text is its first length_ bytes
  std::size_t length_ = 0;
};

template <class Record>
Record read_whole_text(std::string_view text) {
  Scanner in(text);
  in.skip_byte_order_mark();
  Record record = read_record<Record>(in, 0, Where{});
  in.expect_end();
  return record;
}

// ---------------------------------------------------------------------------------------------
// activity.json streamed through, with new records put at the front of its lists.

// Thrown when the text cannot be streamed: unreadable, not UTF-8, or with its downloads before
// its uploads (the written form has them the other way round). Caught in prepend_activity_text.
struct NotStreamable {};

// The length of the longest prefix of `text` that does not end inside a multi-byte sequence.
std::size_t complete_sequences(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    if (c < 0xC0) return n;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return length > back ? n - back : n;
  }
  return n;  // the check itself judges a run of continuation bytes
}

// Records already in their written form. Most logs were written by this code, so their records
// can be checked against that form and copied through as they are, which costs far less than
// reading them into records and writing them again. Each function returns where the matched
// text ends, or nullptr when the text at `p` is not in the written form (or is cut short by
// `end`); the general reader then takes over.
namespace written_form {

const char* literal(const char* p, const char* end, std::string_view text) {
  if (static_cast<std::size_t>(end - p) < text.size()) return nullptr;
  return std::memcmp(p, text.data(), text.size()) == 0 ? p + text.size() : nullptr;
}

// The escapes the writer makes: \" \\ \b \f \n \r \t, and \u00xx in lower case for the
// other control characters.
const char* escape(const char* p, const char* end) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 2;
    case 'u':
      break;
    default:
      return nullptr;
  }
  if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return nullptr;
  const char low = p[5];
  const bool hex = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
  const int value = (p[4] - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
  const bool has_short_form =
      value == '\b' || value == '\t' || value == '\n' || value == '\f' || value == '\r';
  return hex && !has_short_form ? p + 6 : nullptr;
}

const char* string(const char* p, const char* end) {
  if (p == end || *p != '"') return nullptr;
  for (++p;;) {
    p = find_string_special(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || !(p = escape(p, end))) return nullptr;  // a raw control character
  }
}

// An unsigned 64-bit integer as the writer writes it: no sign, no leading zero.
const char* number(const char* p, const char* end) {
  const char* start = p;
  while (p != end && *p >= '0' && *p <= '9') ++p;
  const auto digits = static_cast<std::size_t>(p - start);
  if (digits == 0 || (digits > 1 && *start == '0') || p == end) return nullptr;
  constexpr std::string_view kMax = "18446744073709551615";
  if (digits > kMax.size() || (digits == kMax.size() && std::string_view(start, digits) > kMax)) {
    return nullptr;
  }
  return p;
}

// One transfer record as an element of its list: from the line break before its brace to the
// closing brace.
template <class Transfer>
const char* transfer(const char* p, const char* end) {
  constexpr std::string_view kDeviceKey = std::is_same_v<Transfer, UploadRecord>
                                              ? ",\n      \"from_device\": "
                                              : ",\n      \"to_device\": ";
  if (!(p = literal(p, end, "\n    {\n      \"filename\": ")) || !(p = string(p, end)) ||
      !(p = literal(p, end, ",\n      \"size\": ")) || !(p = number(p, end)) ||
      !(p = literal(p, end, kDeviceKey)) || !(p = string(p, end)) ||
      !(p = literal(p, end, ",\n      \"at\": ")) || !(p = string(p, end))) {
    return nullptr;
  }
  return literal(p, end, "\n    }");
}

// As many records in a row as are in the written form, with the commas between them.
template <class Transfer>
const char* transfers(const char* p, const char* end) {
  const char* matched = transfer<Transfer>(p, end);
  if (!matched) return nullptr;
  while (matched != end && *matched == ',') {
    const char* next = transfer<Transfer>(matched + 1, end);
    if (!next) break;
    matched = next;
  }
  return matched;
}

}  // namespace written_form

// The part of a text that is being parsed. The text is read in large blocks into a buffer that
// keeps only what has not been parsed yet; each byte is checked as UTF-8 once it has been read.
class TextWindow {
 public:
  static constexpr std::size_t kBlock = 1024 * 1024;
  // A value is first tried with this much of the text ahead of it, then with more.
  static constexpr std::size_t kAhead = 64 * 1024;

  // The buffer is not cleared first: only the bytes read are ever looked at, and a small file
  // touches only the pages it fills.
  explicit TextWindow(const TextSource& source)
      : source_(source),
        buffer_(std::make_unique_for_overwrite<char[]>(kBlock)),
        capacity_(kBlock) {}

  // Runs `read` on a scanner over the unparsed text, and consumes what it read. A value cut
  // short by the end of the window looks malformed to the scanner, so `read` is tried again
  // with more of the text until the window reaches the end of the text (a wrong shape is
  // tried again as well, which costs nothing where it is real). Every `read` must be free of
  // side effects until it returns.
  // The records in their written form that start the unparsed text, consumed; empty when the
  // next record is not in that form. The text stays valid until the next call.
  template <class Transfer>
  std::string_view written_transfers() {
    fill(kAhead);
    const std::string_view text = rest();
    const char* end = written_form::transfers<Transfer>(text.data(), text.data() + text.size());
    if (!end) return {};
    cursor_ = static_cast<std::size_t>(end - buffer_.get());
    return {text.data(), static_cast<std::size_t>(end - text.data())};
  }

  template <class Read>
  auto step(Read&& read) {
    for (std::size_t ahead = kAhead;; ahead = std::max(kAhead, 2 * rest().size())) {
      fill(ahead);
      Scanner in(rest());
      try {
        auto result = read(in);
        cursor_ = static_cast<std::size_t>(in.position() - buffer_.get());
        return result;
      } catch (const Malformed&) {
        if (ended_) throw;
      } catch (const WrongShape&) {
        if (ended_) throw;
      }
    }
  }

 private:
  std::string_view rest() const { return {buffer_.get() + cursor_, length_ - cursor_}; }

  // Makes the window hold at least `ahead` bytes, or all of the text that is left.
  void fill(std::size_t ahead) {
    if (ended_ || length_ - cursor_ >= ahead) return;
    std::memmove(buffer_.get(), buffer_.get() + cursor_, length_ - cursor_);
    length_ -= cursor_;
    checked_ -= cursor_;
    cursor_ = 0;
    if (capacity_ < 2 * ahead) {
      auto larger = std::make_unique_for_overwrite<char[]>(2 * ahead);
      std::memcpy(larger.get(), buffer_.get(), length_);
      buffer_ = std::move(larger);
      capacity_ = 2 * ahead;
    }
    while (!ended_ && length_ < capacity_) {
      const std::optional<std::size_t> n = source_(buffer_.get() + length_, capacity_ - length_);
      if (!n) throw NotStreamable{};
      length_ += *n;
      ended_ = *n == 0;
    }
    const std::string_view unchecked(buffer_.get() + checked_, length_ - checked_);
    const std::size_t checkable = ended_ ? unchecked.size() : complete_sequences(unchecked);
    if (text::utf8_error_at(unchecked.substr(0, checkable))) throw NotStreamable{};
    checked_ += checkable;
  }

  const TextSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t cursor_ = 0;   // parsed up to here
  std::size_t length_ = 0;   // read up to here
  std::size_t checked_ = 0;  // checked as UTF-8 up to here
  bool ended_ = false;       // the source has nothing more
};

// Reads an activity text record by record, as read_record<ActivityData> does, and writes each
// record as soon as it has been read, with the records of `front` before those of the text.
class ActivityPrepend {
 public:
  ActivityPrepend(const ActivityData& front, TextWindow& in, TextWriter& out)
      : front_(front), in_(in), out_(out) {}

  void run() {
    out_.open_record();
    const bool empty = in_.step([](Scanner& s) {
      s.skip_byte_order_mark();
      s.expect('{');
      return s.consume('}');
    });
    if (!empty) read_members();
    in_.step([](Scanner& s) {
      s.expect_end();
      return true;
    });
    if (!uploads_written_) write_list(front_.uploads, "uploads", false);
    if (!downloads_written_) write_list(front_.downloads, "downloads", false);
    out_.close_record(0);
    out_.finish();
  }

 private:
  enum class Member { uploads, downloads, other };

  void read_members() {
    KeySet unknown;
    for (bool more = true; more;) {
      const auto [member, key] = in_.step([](Scanner& s) {
        std::string name(s.string());
        s.expect(':');
        return std::pair{name == "uploads"     ? Member::uploads
                         : name == "downloads" ? Member::downloads
                                               : Member::other,
                         std::move(name)};
      });
      switch (member) {
        case Member::uploads:
          if (uploads_written_) malformed();  // a repeated key
          write_list(front_.uploads, "uploads", true);
          break;
        case Member::downloads:
          if (downloads_written_) malformed();
          if (!uploads_written_) throw NotStreamable{};
          write_list(front_.downloads, "downloads", true);
          break;
        case Member::other:
          unknown.add(key, 0);
          in_.step([](Scanner& s) {
            s.skip_value(1);
            return true;
          });
      }
      more = in_.step([](Scanner& s) {
        if (s.consume(',')) return true;
        s.expect('}');
        return false;
      });
    }
  }

  // The list under `key`: the records of `given` and then, when `from_text`, those of the text.
  // The uploads come first.
  template <class Element>
  void write_list(const std::vector<Element>& given, std::string_view key, bool from_text) {
    const bool uploads = std::is_same_v<Element, UploadRecord>;
    out_.key(key, 2, uploads);
    (uploads ? uploads_written_ : downloads_written_) = true;
    bool first = true;
    for (const Element& e : given) {
      out_.list_element(e, 2, first);
      first = false;
    }
    const bool empty = !from_text || in_.step([](Scanner& s) {
      s.expect('[');
      return s.consume(']');
    });
    for (bool more = !empty; more;) {
      const std::string_view written = in_.written_transfers<Element>();
      if (!written.empty()) {
        out_.written_elements(written, first);
      } else {
        // A record that cannot be read ends the stream; where it was is never told.
        out_.list_element(in_.step([](Scanner& s) { return read_record<Element>(s, 2, Where{}); }),
                          2, first);
      }
      first = false;
      more = in_.step([](Scanner& s) {
        if (s.consume(',')) return true;
        s.expect(']');
        return false;
      });
    }
    out_.close_list(2, first);
  }

  const ActivityData& front_;
  TextWindow& in_;
  TextWriter& out_;
  bool uploads_written_ = false;
  bool downloads_written_ = false;
};

}  // namespace

template <class Record>
std::optional<Record> read_file_text(std::string_view text) {
  try {
    return read_whole_text<Record>(text);
  } catch (const Malformed&) {
    return std::nullopt;
  } catch (const WrongShape&) {
    return std::nullopt;
  }
}

template <class Record>
std::optional<std::string> describe_wrong_shape(std::string_view text) {
  try {
    (void)read_whole_text<Record>(text);
  } catch (const Malformed&) {
    return std::nullopt;
  } catch (const WrongShape& e) {
    const text::LineColumn where = text::line_column_at(text, e.offset);
    return e.description + " at line " + std::to_string(where.line) + ", column " +
           std::to_string(where.column);
  }
  return std::nullopt;
}

template <class Record>
bool write_file_text(const Record& record, const TextSink& sink) {
  check_strings(record);
  try {
    TextWriter writer(sink);
    writer.record(record, 0);
    writer.finish();
    return true;
  } catch (const SinkStopped&) {
    return false;
  }
}

template <class Record>
std::string write_file_text(const Record& record) {
  std::string text;
  write_file_text(record, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

bool prepend_activity_text(const ActivityData& front, const TextSource& source,
                           const TextSink& sink) {
  check_strings(front);
  try {
    TextWindow in(source);
    TextWriter out(sink);
    ActivityPrepend(front, in, out).run();
    return true;
  } catch (const Malformed&) {
  } catch (const WrongShape&) {
  } catch (const NotStreamable&) {
  } catch (const SinkStopped&) {
  }
  return false;
}

#define PONTOON_INSTANTIATE_CODEC(Record)                                                  \
  template std::optional<Record> read_file_text<Record>(std::string_view text);            \
  template std::optional<std::string> describe_wrong_shape<Record>(std::string_view text); \
  template bool write_file_text<Record>(const Record& record, const TextSink& sink);       \
  template std::string write_file_text<Record>(const Record& record);

PONTOON_INSTANTIATE_CODEC(Config)
PONTOON_INSTANTIATE_CODEC(ClientsData)
PONTOON_INSTANTIATE_CODEC(SessionsData)
PONTOON_INSTANTIATE_CODEC(ActivityData)

#undef PONTOON_INSTANTIATE_CODEC

}  // namespace pontoon
