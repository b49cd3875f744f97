// The document reader: every reader is a template over `J`, either `const Json` (the const&
// readers copy strings) or `Json` (the && readers move them out of the document).

#include "record_json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace pontoon {

namespace {

// Wording for error messages only. Signed and unsigned numbers share one name because a bad sign
// is reported as out of range, not as a wrong type.
const char* type_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating-point number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "discarded value";
}

// Lets read() choose the array branch at compile time for any vector member.
template <class Element>
struct is_list : std::false_type {};
template <class Element>
struct is_list<std::vector<Element>> : std::true_type {};

// Declared early because lists and objects recurse into each other: read_list calls this for each
// element, and this builds the ObjectReader that owns read_list.
template <class Record, class J>
Record read_object(J& j, std::string_view where);

// Reads the members of one JSON object; read() returns std::nullopt for a missing key and throws
// RecordError for a present key of the wrong type or range.
template <class J>
class ObjectReader {
 public:
  // The reader keeps a reference and a view, so the object and the location text must both outlive
  // it.
  ObjectReader(J& object, std::string_view where) : object_(object), where_(where) {
    if (!object_.is_object()) throw RecordError(not_an_object_text(where_, type_name(object_)));
  }

  template <class Value>
  std::optional<Value> read(std::string_view key) {
    // A key holding null is found, so it ends in a type error rather than counting as missing.
    J* v = find(key);
    if (v == nullptr) return std::nullopt;
    if constexpr (std::is_same_v<Value, std::string>) {
      if (!v->is_string()) wrong_type<Value>(key, *v);
      // The constness of J decides between copying and moving. After a move the document's string
      // is left in an unspecified state, so each key should be read once.
      if constexpr (std::is_const_v<J>) {
        return v->template get_ref<const std::string&>();
      } else {
        return std::move(v->template get_ref<std::string&>());
      }
    } else if constexpr (std::is_same_v<Value, bool>) {
      if (!v->is_boolean()) wrong_type<Value>(key, *v);
      return v->template get<bool>();
    } else if constexpr (is_list<Value>::value) {
      if (!v->is_array()) wrong_type<Value>(key, *v);
      return read_list<typename Value::value_type>(key, *v);
    } else {
      // Whatever is not a string, bool or vector is taken to be an unsigned integer type.
      return unsigned_integer<Value>(key, *v);
    }
  }

  [[noreturn]] void missing(std::string_view key) const {
    throw RecordError(missing_key_text(key, where_));
  }

 private:
  J* find(std::string_view key) {
    auto it = object_.find(key);
    if (it == object_.end()) return nullptr;
    return &*it;
  }

  template <class Value>
  [[noreturn]] void wrong_type(std::string_view key, const Json& value) const {
    throw RecordError(wrong_type_text(key, where_, type_name(value), expected_json_type<Value>()));
  }

  // Integers only (a fraction or an exponent makes a floating-point number, the wrong type).
  // "-0" is the one signed integer that fits.
  template <class Unsigned>
  Unsigned unsigned_integer(std::string_view key, J& v) const {
    constexpr std::string_view expected = expected_json_type<Unsigned>();
    // This test must come first, since is_number_integer is also true for unsigned values. For a
    // 16-bit member, 65535 passes and 70000 is out of range.
    if (v.is_number_unsigned()) {
      const auto n = v.template get<std::uint64_t>();
      if (n <= std::numeric_limits<Unsigned>::max()) return static_cast<Unsigned>(n);
      throw RecordError(out_of_range_text(key, where_, std::to_string(n), expected));
    }
    // The parser stores numbers with a minus sign as signed, so -5 arrives here and is reported as
    // out of range.
    if (v.is_number_integer()) {
      const auto n = v.template get<std::int64_t>();
      if (n == 0) return Unsigned{0};
      throw RecordError(out_of_range_text(key, where_, std::to_string(n), expected));
    }
    wrong_type<Unsigned>(key, v);
  }

  template <class Element>
  std::vector<Element> read_list(std::string_view key, J& array) const {
    std::vector<Element> list;
    list.reserve(array.size());
    std::size_t index = 0;
    for (auto& element : array) {
      // The text from element_where lasts until the end of this statement, long enough for the
      // nested reader that only views it. An element that is not an object throws there, naming
      // its key and index.
      list.push_back(read_object<Element>(element, element_where(key, index++)));
    }
    return list;
  }

  J& object_;
  std::string_view where_;
};

// Works in two passes over the schema: the first reads members and notes which were present, the
// second fills the rest. Fields are visited in schema order, so with several faults the first in
// that order is the one reported, wherever it stands in the document.
template <class Record, class J>
Record read_object(J& j, std::string_view where) {
  ObjectReader<J> reader(j, where);
  Record record;
  // One bit per field index, so a record can have at most 32 fields; shifting further would be
  // undefined.
  std::uint32_t given = 0;
  for_each_field<Record>([&](const auto& f, std::size_t index) {
    using Value = typename std::decay_t<decltype(f)>::value_type;
    if (std::optional<Value> value = reader.template read<Value>(f.key)) {
      record.*f.member = std::move(*value);
      // With fields 0 and 2 present the mask becomes binary 101, and the second pass then fills
      // only field 1 among the first three.
      given |= 1U << index;
    } else if (f.when_missing == WhenMissing::Required) {
      // Throws, so the second pass only ever meets absent fields that are allowed to be absent.
      reader.missing(f.key);
    }
  });
  // Defaults are made only after the whole object has been checked.
  for_each_field<Record>([&](const auto& f, std::size_t index) {
    if (((given >> index) & 1U) == 0) fill_missing(record.*f.member, f.when_missing);
  });
  return record;
}

}  // namespace

template <class Record>
Record record_from_json(const Json& j) {
  return read_object<Record>(j, "");
}

template <class Record>
Record record_from_json(Json&& j) {
  // A named rvalue reference is an lvalue, so J is deduced as non-const Json here, which selects
  // the moving branch for strings at every depth.
  return read_object<Record>(j, "");
}

// The template bodies are visible only in this source file, so both overloads must be instantiated
// here for each record type that other sources read; without its line, such a call would not link.
#define PONTOON_INSTANTIATE_READER(Record)                 \
  template Record record_from_json<Record>(const Json& j); \
  template Record record_from_json<Record>(Json && j);

PONTOON_INSTANTIATE_READER(Config)
PONTOON_INSTANTIATE_READER(Client)
PONTOON_INSTANTIATE_READER(ClientsData)
PONTOON_INSTANTIATE_READER(SessionsData)
PONTOON_INSTANTIATE_READER(ActivityData)

#undef PONTOON_INSTANTIATE_READER

}  // namespace pontoon
