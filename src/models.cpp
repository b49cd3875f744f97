// Records, their JSON forms and the helpers shared by the whole backend.

#include "models.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <type_traits>
#include <utility>

#include "http/json_nul.hpp"

namespace pontoon {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading records. Every reader is a template over `J`, either `const Json` (the public
// const& readers copy strings) or `Json` (the && readers move them out of the document).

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

// Where in the document a record sits, for error texts: "" for the whole file, else e.g.
// "uploads[3]".
std::string describe_key(std::string_view key, std::string_view where) {
  std::string text = "`";
  text.append(key);
  text += '`';
  if (!where.empty()) {
    text += " in ";
    text.append(where);
  }
  return text;
}

[[noreturn]] void wrong_type(std::string_view key, std::string_view where, const Json& value,
                             std::string_view expected) {
  std::string text = "invalid type for ";
  text += describe_key(key, where);
  text += ": found ";
  text += type_name(value);
  text += ", expected ";
  text.append(expected);
  throw RecordError(text);
}

template <class J>
void require_object(J& j, std::string_view where) {
  if (j.is_object()) return;
  std::string text = "invalid type";
  if (!where.empty()) {
    text += " for ";
    text.append(where);
  }
  text += ": found ";
  text += type_name(j);
  text += ", expected an object";
  throw RecordError(text);
}

// Reads the members of one JSON object; each getter returns std::nullopt for a missing key and
// throws RecordError for a present key of the wrong type or range.
template <class J>
class ObjectReader {
 public:
  ObjectReader(J& object, std::string_view where) : object_(object), where_(where) {
    require_object(object_, where_);
  }

  std::optional<std::string> string(std::string_view key) {
    J* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) wrong_type(key, where_, *v, "a string");
    if constexpr (std::is_const_v<J>) {
      return v->template get_ref<const std::string&>();
    } else {
      return std::move(v->template get_ref<std::string&>());
    }
  }

  std::optional<bool> boolean(std::string_view key) {
    J* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) wrong_type(key, where_, *v, "a boolean");
    return v->template get<bool>();
  }

  // Integers only (a fraction or an exponent makes a floating-point number, the wrong type).
  // "-0" is the one signed integer that fits.
  template <class Unsigned>
  std::optional<Unsigned> unsigned_integer(std::string_view key, std::string_view expected) {
    J* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
      const auto n = v->template get<std::uint64_t>();
      if (n <= std::numeric_limits<Unsigned>::max()) return static_cast<Unsigned>(n);
      out_of_range(key, std::to_string(n), expected);
    }
    if (v->is_number_integer()) {
      const auto n = v->template get<std::int64_t>();
      if (n == 0) return Unsigned{0};
      out_of_range(key, std::to_string(n), expected);
    }
    wrong_type(key, where_, *v, expected);
  }

  J* array(std::string_view key) {
    J* v = find(key);
    if (v != nullptr && !v->is_array()) wrong_type(key, where_, *v, "an array");
    return v;
  }

  [[noreturn]] void missing(std::string_view key) const {
    throw RecordError("missing required key " + describe_key(key, where_));
  }

 private:
  J* find(std::string_view key) {
    auto it = object_.find(key);
    if (it == object_.end()) return nullptr;
    return &*it;
  }

  [[noreturn]] void out_of_range(std::string_view key, const std::string& value,
                                 std::string_view expected) const {
    std::string text = "invalid value for ";
    text += describe_key(key, where_);
    text += ": ";
    text += value;
    text += " is out of range, expected ";
    text.append(expected);
    throw RecordError(text);
  }

  J& object_;
  std::string_view where_;
};

constexpr std::string_view kU16 = "an unsigned 16-bit integer";
constexpr std::string_view kU64 = "an unsigned 64-bit integer";

std::string element_where(std::string_view list, std::size_t index) {
  std::string text(list);
  text += '[';
  text += std::to_string(index);
  text += ']';
  return text;
}

// Reads every element of the array under `key` (if present) with `read_element`.
template <class Element, class J, class ReadElement>
std::vector<Element> read_list(ObjectReader<J>& reader, std::string_view key,
                               ReadElement read_element) {
  std::vector<Element> list;
  J* array = reader.array(key);
  if (array == nullptr) return list;
  list.reserve(array->size());
  std::size_t index = 0;
  for (auto& element : *array) {
    const std::string where = element_where(key, index++);
    list.push_back(read_element(element, where));
  }
  return list;
}

template <class J>
Config read_config(J& j) {
  ObjectReader<J> r(j, "");
  Config c;
  auto upload_dir = r.string("upload_dir");
  auto shared_dir = r.string("shared_dir");
  auto port = r.template unsigned_integer<std::uint16_t>("port", kU16);
  auto internal_port = r.template unsigned_integer<std::uint16_t>("internal_port", kU16);
  auto sharing_enabled = r.boolean("sharing_enabled");
  auto server_secret = r.string("server_secret");
  auto auto_start = r.boolean("auto_start");
  auto notify_on_upload = r.boolean("notify_on_upload");
  auto notify_on_download = r.boolean("notify_on_download");
  // Defaults are made only after the whole object has been checked.
  c.upload_dir = upload_dir ? std::move(*upload_dir) : default_share_dir();
  c.shared_dir = shared_dir ? std::move(*shared_dir) : default_share_dir();
  c.port = port.value_or(c.port);
  c.internal_port = internal_port.value_or(c.internal_port);
  c.sharing_enabled = sharing_enabled.value_or(c.sharing_enabled);
  c.server_secret = server_secret ? std::move(*server_secret) : new_id();
  c.auto_start = auto_start.value_or(c.auto_start);
  c.notify_on_upload = notify_on_upload.value_or(c.notify_on_upload);
  c.notify_on_download = notify_on_download.value_or(c.notify_on_download);
  return c;
}

template <class J>
Client read_client(J& j, std::string_view where) {
  ObjectReader<J> r(j, where);
  Client c;
  auto id = r.string("id");
  c.device = r.string("device").value_or(std::string());
  c.ip = r.string("ip").value_or(std::string());
  c.user_agent = r.string("user_agent").value_or(std::string());
  auto connected_at = r.string("connected_at");
  c.id = id ? std::move(*id) : new_id();
  c.connected_at = connected_at ? std::move(*connected_at) : now_timestamp();
  return c;
}

template <class J>
ClientsData read_clients(J& j) {
  ObjectReader<J> r(j, "");
  ClientsData d;
  d.pending = read_list<Client>(r, "pending", read_client<J>);
  d.connected = read_list<Client>(r, "connected", read_client<J>);
  return d;
}

template <class J>
Session read_session(J& j, std::string_view where) {
  ObjectReader<J> r(j, where);
  Session s;
  auto id = r.string("id");
  s.client_id = r.string("client_id").value_or(std::string());
  s.device = r.string("device").value_or(std::string());
  s.ip = r.string("ip").value_or(std::string());
  auto approved_at = r.string("approved_at");
  auto last_active = r.string("last_active");
  s.id = id ? std::move(*id) : new_id();
  s.approved_at = approved_at ? std::move(*approved_at) : now_timestamp();
  s.last_active = last_active ? std::move(*last_active) : now_timestamp();
  return s;
}

template <class J>
SessionsData read_sessions(J& j) {
  ObjectReader<J> r(j, "");
  SessionsData d;
  d.sessions = read_list<Session>(r, "sessions", read_session<J>);
  return d;
}

// UploadRecord and DownloadRecord differ only in the name of the device key.
template <class Transfer, class J>
Transfer read_transfer(J& j, std::string_view where, std::string_view device_key) {
  ObjectReader<J> r(j, where);
  auto filename = r.string("filename");
  if (!filename) r.missing("filename");
  auto size = r.template unsigned_integer<std::uint64_t>("size", kU64);
  if (!size) r.missing("size");
  auto device = r.string(device_key);
  auto at = r.string("at");
  Transfer t;
  t.filename = std::move(*filename);
  t.size = *size;
  if (device) {
    if constexpr (std::is_same_v<Transfer, UploadRecord>) {
      t.from_device = std::move(*device);
    } else {
      t.to_device = std::move(*device);
    }
  }
  t.at = at ? std::move(*at) : now_timestamp();
  return t;
}

template <class J>
ActivityData read_activity(J& j) {
  ObjectReader<J> r(j, "");
  ActivityData d;
  d.uploads = read_list<UploadRecord>(r, "uploads", [](J& e, std::string_view where) {
    return read_transfer<UploadRecord>(e, where, "from_device");
  });
  d.downloads = read_list<DownloadRecord>(r, "downloads", [](J& e, std::string_view where) {
    return read_transfer<DownloadRecord>(e, where, "to_device");
  });
  return d;
}

// ---------------------------------------------------------------------------------------------
// Writing records in the file form: keys in declared order. The keys are distinct by
// construction, so members are appended without ordered_map's duplicate search.

class FileObject {
 public:
  explicit FileObject(std::size_t members) : json_(OrderedJson::value_t::object) {
    members_().reserve(members);
  }
  template <class Value>
  FileObject& add(const char* key, Value&& value) {
    members_().emplace_back(key, std::forward<Value>(value));
    return *this;
  }
  OrderedJson take() { return std::move(json_); }

 private:
  OrderedJson::object_t& members_() { return json_.get_ref<OrderedJson::object_t&>(); }
  OrderedJson json_;
};

OrderedJson file_json(const Client& c) {
  return FileObject(5)
      .add("id", c.id)
      .add("device", c.device)
      .add("ip", c.ip)
      .add("user_agent", c.user_agent)
      .add("connected_at", c.connected_at)
      .take();
}

OrderedJson file_json(const Session& s) {
  return FileObject(6)
      .add("id", s.id)
      .add("client_id", s.client_id)
      .add("device", s.device)
      .add("ip", s.ip)
      .add("approved_at", s.approved_at)
      .add("last_active", s.last_active)
      .take();
}

OrderedJson file_json(const UploadRecord& u) {
  return FileObject(4)
      .add("filename", u.filename)
      .add("size", u.size)
      .add("from_device", u.from_device)
      .add("at", u.at)
      .take();
}

OrderedJson file_json(const DownloadRecord& d) {
  return FileObject(4)
      .add("filename", d.filename)
      .add("size", d.size)
      .add("to_device", d.to_device)
      .add("at", d.at)
      .take();
}

template <class Element>
OrderedJson file_list(const std::vector<Element>& list) {
  OrderedJson array(OrderedJson::value_t::array);
  auto& elements = array.get_ref<OrderedJson::array_t&>();
  elements.reserve(list.size());
  for (const Element& e : list) elements.push_back(file_json(e));
  return array;
}

// ---------------------------------------------------------------------------------------------
// Paths.

// PathBuf-style join of a relative tail onto a base.
std::string join_path(std::string_view base, std::string_view tail) {
  std::string out(base);
  if (!out.empty() && out.back() != '/' && !tail.empty()) out += '/';
  out.append(tail);
  return out;
}

std::string current_dir() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      // Linux marks an unreachable directory with a leading "(unreachable)"; only an absolute
      // answer is usable.
      if (buffer.empty() || buffer.front() != '/') return "/";
      return buffer;
    }
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

void fill_random(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == n) return;
  // getrandom(2) unavailable (ENOSYS under old kernels or seccomp filters): fall back to the
  // library's source, which reads the kernel's random device itself.
  std::random_device device;
  for (; done < n; ++done) out[done] = static_cast<unsigned char>(device());
}

// -------------------------------------------------------------------------------------------
// Config and record operations.

Config Config::make_default() {
  Config c;
  c.upload_dir = default_share_dir();
  c.shared_dir = default_share_dir();
  c.server_secret = new_id();
  return c;
}

void Config::normalize_dirs() {
  upload_dir = expand_dir(upload_dir);
  shared_dir = expand_dir(shared_dir);
}

std::vector<std::string> Config::validate_ports() const {
  std::vector<std::string> messages;
  auto valid = [](std::uint16_t p) { return p >= 1000 && p <= 10000; };
  if (!valid(port)) messages.emplace_back("port must be in range 1000-10000");
  if (!valid(internal_port)) messages.emplace_back("internal_port must be in range 1000-10000");
  return messages;
}

namespace {
template <class List>
void erase_first_with_id(List& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  if (it != list.end()) list.erase(it);
}
}  // namespace

void ClientsData::remove_pending_client(std::string_view id) {
  erase_first_with_id(pending, id);
}

void ClientsData::remove_connected_client(std::string_view id) {
  erase_first_with_id(connected, id);
}

std::optional<Session> SessionsData::take_session(std::string_view id) {
  auto it =
      std::find_if(sessions.begin(), sessions.end(), [&](const Session& s) { return s.id == id; });
  if (it == sessions.end()) return std::nullopt;
  std::optional<Session> taken(std::move(*it));
  sessions.erase(it);
  return taken;
}

// -------------------------------------------------------------------------------------------
// Reading.

Config config_from_json(const Json& j) {
  return read_config(j);
}
Client client_from_json(const Json& j) {
  return read_client(j, "");
}
ClientsData clients_from_json(const Json& j) {
  return read_clients(j);
}
Session session_from_json(const Json& j) {
  return read_session(j, "");
}
SessionsData sessions_from_json(const Json& j) {
  return read_sessions(j);
}
ActivityData activity_from_json(const Json& j) {
  return read_activity(j);
}

Config config_from_json(Json&& j) {
  return read_config(j);
}
ClientsData clients_from_json(Json&& j) {
  return read_clients(j);
}
SessionsData sessions_from_json(Json&& j) {
  return read_sessions(j);
}
ActivityData activity_from_json(Json&& j) {
  return read_activity(j);
}

// -------------------------------------------------------------------------------------------
// File form.

OrderedJson to_file_json(const Config& c) {
  return FileObject(9)
      .add("upload_dir", c.upload_dir)
      .add("shared_dir", c.shared_dir)
      .add("port", c.port)
      .add("internal_port", c.internal_port)
      .add("sharing_enabled", c.sharing_enabled)
      .add("server_secret", c.server_secret)
      .add("auto_start", c.auto_start)
      .add("notify_on_upload", c.notify_on_upload)
      .add("notify_on_download", c.notify_on_download)
      .take();
}

OrderedJson to_file_json(const ClientsData& c) {
  return FileObject(2)
      .add("pending", file_list(c.pending))
      .add("connected", file_list(c.connected))
      .take();
}

OrderedJson to_file_json(const SessionsData& s) {
  return FileObject(1).add("sessions", file_list(s.sessions)).take();
}

OrderedJson to_file_json(const ActivityData& a) {
  return FileObject(2)
      .add("uploads", file_list(a.uploads))
      .add("downloads", file_list(a.downloads))
      .take();
}

// -------------------------------------------------------------------------------------------
// Wire form (nlohmann::json sorts the keys itself).

Json to_wire_json(const Config& c) {
  return Json{{"upload_dir", c.upload_dir},
              {"shared_dir", c.shared_dir},
              {"port", c.port},
              {"internal_port", c.internal_port},
              {"sharing_enabled", c.sharing_enabled},
              {"server_secret", c.server_secret},
              {"auto_start", c.auto_start},
              {"notify_on_upload", c.notify_on_upload},
              {"notify_on_download", c.notify_on_download}};
}

Json to_wire_json(const Client& c) {
  return Json{{"id", c.id},
              {"device", c.device},
              {"ip", c.ip},
              {"user_agent", c.user_agent},
              {"connected_at", c.connected_at}};
}

Json to_wire_json(const Session& s) {
  return Json{{"id", s.id}, {"client_id", s.client_id},     {"device", s.device},
              {"ip", s.ip}, {"approved_at", s.approved_at}, {"last_active", s.last_active}};
}

// -------------------------------------------------------------------------------------------
// Strict parsing: a SAX handler that builds the document itself, so that it can refuse a
// duplicate key the moment it appears (the DOM parser would silently keep the last value) and
// count the nesting depth. The parser's own errors (syntax, trailing content) arrive through
// parse_error with their line and column.

namespace {

constexpr std::size_t kMaxDepth = 128;

class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(Json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool v) { return place(v) != nullptr; }
  bool number_integer(number_integer_t v) { return place(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return place(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return place(v) != nullptr; }
  bool string(string_t& v) { return place(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return place(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) return fail("duplicate key `" + it->first + "`");
    pending_member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  // Stores a finished scalar or a new container where the parser stands; returns it.
  template <class Value>
  Json* place(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json* parent = open_.back();
    if (parent->is_array()) {
      auto& elements = parent->get_ref<Json::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *pending_member_ = Json(std::forward<Value>(value));
    return pending_member_;
  }

  bool open(Json::value_t type) {
    if (open_.size() >= kMaxDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    open_.push_back(place(type));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Json& root_;
  // The containers being filled, outermost first. Pointers stay valid: an element is appended
  // to an array only while no child of that array is still open, and map nodes never move.
  std::vector<Json*> open_;
  Json* pending_member_ = nullptr;
  std::string error_;
};

}  // namespace

Json parse_strict(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) {
    throw RecordError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  if (auto error = http::nul_after_value(text)) throw RecordError(*error);
  return root;
}

// -------------------------------------------------------------------------------------------
// Text forms.

std::string now_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r need not look at TZ again after its first call; tzset makes it do so, so a
  // changed TZ is honoured (glibc keeps the cost down to a comparison when TZ is unchanged).
  ::tzset();
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%06ld", static_cast<long>(now.tv_nsec / 1000));
  return text;
}

std::string new_id() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

// -------------------------------------------------------------------------------------------
// Directories.

namespace {
// Read once; the JSON writer's strict check stands in for a UTF-8 validator here.
bool is_utf8_text(const char* value) {
  try {
    (void)Json(value).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}
}  // namespace

const std::string& home_dir() {
  static const std::string home = [] {
    const char* value = std::getenv("HOME");
    if (value == nullptr || !is_utf8_text(value)) return std::string("/");
    return std::string(value);
  }();
  return home;
}

std::string default_share_dir() {
  return join_path(home_dir(), "Public");
}

std::string expand_dir(std::string_view dir) {
  std::string path;
  // Step 1: a leading "~" component (the whole of "~", or "~" then a separator).
  if (!dir.empty() && dir.front() == '~' && (dir.size() == 1 || dir[1] == '/')) {
    std::string_view rest = dir.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    path = join_path(home_dir(), rest);
  } else {
    path.assign(dir);
  }
  // Step 2: absolute against the working directory.
  if (path.empty() || path.front() != '/') path = join_path(current_dir(), path);
  // Step 3.
  return normalize_path(path);
}

std::string normalize_path(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> components;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out.append(components[i]);
  }
  return out;
}

}  // namespace pontoon
