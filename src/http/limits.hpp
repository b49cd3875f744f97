// The limits that keep slow, idle and hostile peers from holding a server's descriptors,
// memory or time: time limits on every wait for a peer, and caps on what one peer address and
// all peers together may hold at once. Production defaults; each can be set through the
// environment at start-up (milliseconds or counts), which the tests use to shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pontoon::http {

using Milliseconds = std::chrono::milliseconds;

struct TimeLimits {
  // The request head must be complete this long after it began (the connection was accepted,
  // or the first byte of a further request arrived).
  Milliseconds header{60'000};
  // How long a keep-alive connection may wait for its next request.
  Milliseconds idle{75'000};
  // Request bodies and responses: how long a transfer may go without progress, that is
  // without moving another kProgressBytes. A slow but moving transfer is never cut.
  Milliseconds progress{60'000};
  static constexpr std::size_t kProgressBytes = 1024;
};

struct WebSocketLimits {
  // A peer that sends nothing for this long is pinged at half of it and closed at its end;
  // nullopt: no limit (the controller's local event stream).
  std::optional<Milliseconds> silence;
  // The largest message read; a larger one closes the socket.
  std::size_t message_max = 16 * 1024 * 1024;
};

// Counts what each peer address holds (connections, registrations) and refuses more than the
// caps. The owner's own machine at the usual loopback addresses (127.0.0.1, ::1: the desktop's
// own browser, local tools) has no cap of its own, only the total one: it can drive the
// internal API anyway. A ticket gives its place back when it is destroyed. Thread-safe.
class AdmissionCounter : public std::enable_shared_from_this<AdmissionCounter> {
 public:
  class Ticket {
   public:
    Ticket(std::shared_ptr<AdmissionCounter> counter, std::string address)
        : counter_(std::move(counter)), address_(std::move(address)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { counter_->release(address_); }

   private:
    std::shared_ptr<AdmissionCounter> counter_;
    std::string address_;
  };

  static std::shared_ptr<AdmissionCounter> create(std::size_t total_cap,
                                                  std::size_t per_address_cap);
  // A ticket, or nothing when `address` or everyone together is at the cap.
  std::unique_ptr<Ticket> admit(const std::string& address);
  std::size_t total_cap() const { return total_cap_; }
  std::size_t per_address_cap() const { return per_address_cap_; }

 private:
  AdmissionCounter(std::size_t total_cap, std::size_t per_address_cap)
      : total_cap_(total_cap), per_address_cap_(per_address_cap) {}
  void release(const std::string& address);

  const std::size_t total_cap_;
  const std::size_t per_address_cap_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> held_;  // guarded by mutex_; no entry for zero
  std::size_t total_ = 0;                    // guarded by mutex_
};

struct ServerLimits {
  TimeLimits time;
  WebSocketLimits websocket;
  // Connections per peer address and in total; null: not capped (the internal API).
  std::shared_ptr<AdmissionCounter> connections;
};

// The internal API's limits: time limits only; its event stream has no silence limit.
ServerLimits internal_limits_from_environment();
// The LAN server's: time limits, a silence limit and a small message size for the browsers'
// sockets, and connection caps that keep descriptors in reserve (see descriptor_reserve).
ServerLimits lan_limits_from_environment();
// Live /ws/client registrations per peer address (a pending device each).
std::shared_ptr<AdmissionCounter> registration_limits_from_environment();

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit after.
std::size_t raise_descriptor_limit();
// The descriptors kept out of the LAN server's reach for everything else: the internal API,
// the data files, the files of uploads and downloads, the runtime's own.
std::size_t descriptor_reserve(std::size_t descriptor_limit);

}  // namespace pontoon::http
