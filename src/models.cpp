// The records' own operations, strict parsing and the helpers shared by the whole backend.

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
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "record_schema.hpp"
#include "text/json_nul.hpp"
#include "text/utf8.hpp"
#include "unsafe_ports.hpp"

namespace pontoon {

namespace {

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
  return default_record<Config>();
}

ClientsData ClientsData::make_default() {
  return default_record<ClientsData>();
}

SessionsData SessionsData::make_default() {
  return default_record<SessionsData>();
}

ActivityData ActivityData::make_default() {
  return default_record<ActivityData>();
}

void Config::normalize_dirs() {
  upload_dir = expand_dir(upload_dir);
  shared_dir = expand_dir(shared_dir);
}

std::vector<std::string> Config::validate_ports() const {
  std::vector<std::string> messages;
  auto valid = [](std::uint16_t p) { return p >= 1000 && p <= 10000; };
  if (!valid(port)) {
    messages.emplace_back("port must be in range 1000-10000");
  } else if (browsers_refuse_port(port)) {
    messages.push_back("port must not be " + std::to_string(port) +
                       ": web browsers refuse to connect to it as an unsafe port");
  }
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

std::string SessionsData::device_of(std::string_view id) const {
  for (const Session& session : sessions) {
    if (session.id == id) return session.device;
  }
  return "Unknown";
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
    if (!inserted) return fail(duplicate_key_text(it->first));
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
      return fail(too_deep_text(kMaxDepth));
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
  if (auto error = text::nul_after_value(text)) throw RecordError(*error);
  return root;
}

// -------------------------------------------------------------------------------------------
// Text forms.

namespace {

// localtime_r need not look at TZ again after its first call; tzset makes it do so, so a changed
// TZ is honoured at once. With TZ unset, glibc's tzset also examines /etc/localtime (a stat with
// its path walk) on every call, a cost every request that refreshes a session paid; that file is
// looked at again once per second, so a new system zone shows within a second.
void refresh_time_zone(std::time_t now) {
  static std::mutex mutex;
  static std::optional<std::string> last_tz;               // guarded by mutex
  static std::optional<std::time_t> zone_file_checked_at;  // guarded by mutex
  const char* tz = std::getenv("TZ");
  std::lock_guard lock(mutex);
  const bool tz_changed = (tz != nullptr) != last_tz.has_value() || (tz && *last_tz != tz);
  if (!tz_changed && (tz || zone_file_checked_at == now)) return;
  ::tzset();
  last_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  zone_file_checked_at = now;
}

}  // namespace

std::string now_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  refresh_time_zone(now.tv_sec);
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

const std::string& home_dir() {
  static const std::string home = home_dir_from(std::getenv("HOME"));
  return home;
}

std::string home_dir_from(const char* home_variable) {
  if (home_variable == nullptr || !text::is_valid_utf8(home_variable)) return "/";
  return home_variable;
}

std::string default_share_dir() {
  return share_dir_under(home_dir());
}

std::string share_dir_under(std::string_view home) {
  return join_path(home, "Public");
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
