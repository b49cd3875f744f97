#include "http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace pontoon::http {

namespace {

// LAN connections: a browser opens about six per server, and a few tabs or devices may share
// one address behind a router; nothing legitimate comes near these.
constexpr std::size_t kLanConnectionsDefault = 2048;
constexpr std::size_t kLanConnectionsPerAddressDefault = 64;
// Registrations (pending or decided devices with an open socket) per address.
constexpr std::size_t kRegistrationsPerAddressDefault = 16;
// A browser's announcement is a device name, an empty address and its user agent: well under
// 1 KiB. 16 KiB leaves room for any real user agent and for what the page may send later.
constexpr std::size_t kLanMessageMax = 16 * 1024;
constexpr Milliseconds kLanWebSocketSilenceDefault{120'000};

// A positive number from the environment, or `fallback`.
std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  std::size_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number == 0) return fallback;
  return number;
}

Milliseconds duration_setting(const char* name, Milliseconds fallback) {
  return Milliseconds(setting(name, static_cast<std::size_t>(fallback.count())));
}

TimeLimits time_limits_from_environment() {
  TimeLimits limits;
  limits.header = duration_setting("PONTOON_HEADER_TIMEOUT_MS", limits.header);
  limits.idle = duration_setting("PONTOON_IDLE_TIMEOUT_MS", limits.idle);
  limits.progress = duration_setting("PONTOON_PROGRESS_TIMEOUT_MS", limits.progress);
  return limits;
}

std::size_t soft_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1u << 20;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool is_owner_loopback(std::string_view address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

}  // namespace

std::shared_ptr<AdmissionCounter> AdmissionCounter::create(std::size_t total_cap,
                                                           std::size_t per_address_cap) {
  return std::shared_ptr<AdmissionCounter>(new AdmissionCounter(total_cap, per_address_cap));
}

std::unique_ptr<AdmissionCounter::Ticket> AdmissionCounter::admit(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    if (total_ >= total_cap_) return nullptr;
    std::size_t& held = held_[address];
    if (held >= per_address_cap_ && !is_owner_loopback(address)) return nullptr;
    ++held;
    ++total_;
  }
  return std::make_unique<Ticket>(shared_from_this(), address);
}

void AdmissionCounter::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --total_;
  if (auto it = held_.find(address); it != held_.end() && --it->second == 0) held_.erase(it);
}

ServerLimits internal_limits_from_environment() {
  return ServerLimits{.time = time_limits_from_environment(), .websocket = {}, .connections = {}};
}

ServerLimits lan_limits_from_environment() {
  const std::size_t limit = soft_descriptor_limit();
  // Each LAN connection may hold a second descriptor: the file it uploads or downloads.
  const std::size_t reachable =
      limit > descriptor_reserve(limit) ? (limit - descriptor_reserve(limit)) / 2 : std::size_t{1};
  const std::size_t total =
      std::min(setting("PONTOON_LAN_MAX_CONNECTIONS", kLanConnectionsDefault), reachable);
  const std::size_t per_address =
      setting("PONTOON_LAN_MAX_CONNECTIONS_PER_ADDRESS", kLanConnectionsPerAddressDefault);
  return ServerLimits{.time = time_limits_from_environment(),
                      .websocket = {.silence = duration_setting("PONTOON_WEBSOCKET_SILENCE_MS",
                                                                kLanWebSocketSilenceDefault),
                                    .message_max = kLanMessageMax},
                      .connections = AdmissionCounter::create(total, per_address)};
}

std::shared_ptr<AdmissionCounter> registration_limits_from_environment() {
  return AdmissionCounter::create(
      SIZE_MAX, setting("PONTOON_MAX_REGISTRATIONS_PER_ADDRESS", kRegistrationsPerAddressDefault));
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return soft_descriptor_limit();
}

std::size_t descriptor_reserve(std::size_t descriptor_limit) {
  return std::max<std::size_t>(128, descriptor_limit / 8);
}

}  // namespace pontoon::http
