// The event bus: a broadcast of backend news ("client" and "file" events) to every subscriber.
// It keeps the most recent `capacity` events; a subscriber that falls further behind loses the
// oldest unread ones and is told so by a Lagged result. Events emitted before a subscription
// are never delivered to it. Safe for any number of concurrent emitters and receivers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "models.hpp"

namespace pontoon {

struct Event {
  std::string kind;  // "client" or "file"
  Json data;         // always has an "action" member
};
struct Lagged {
  std::uint64_t missed = 0;
};
using Received = std::variant<Event, Lagged>;

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  static std::shared_ptr<EventBus> create(std::size_t capacity = kDefaultCapacity);

  // Never waits: with no subscriber the event is lost, a full ring drops its oldest event.
  void emit(std::string kind, Json data);

  class Receiver {
   public:
    ~Receiver();
    // Waits for the next event (a copy the caller owns) or reports a lag. Cancellable.
    boost::asio::awaitable<Received> recv();

   private:
    friend class EventBus;
    struct Wakeup;
    Receiver(std::shared_ptr<EventBus> bus, std::uint64_t next, std::shared_ptr<Wakeup> wakeup);
    std::shared_ptr<EventBus> bus_;
    std::uint64_t next_;
    std::shared_ptr<Wakeup> wakeup_;
  };

  // A receiver positioned after the newest event; it wakes on `executor`.
  std::unique_ptr<Receiver> subscribe(const boost::asio::any_io_executor& executor);

  // A receiver of the events that `filter` accepts, and of no other. Other events never
  // overtake it: it keeps up to `capacity` accepted events of its own, and reports a lag only
  // when more of those are left unread. `filter` runs inside emit() and must not block.
  using Filter = std::function<bool(const Event&)>;
  std::unique_ptr<Receiver> subscribe_matching(const boost::asio::any_io_executor& executor,
                                               Filter filter);

 private:
  explicit EventBus(std::size_t capacity) : capacity_(capacity) {}
  // The event with sequence number `seq` (or the filtered receiver's next), a lag, or nothing
  // yet.
  std::variant<std::monostate, Event, Lagged> take(Receiver::Wakeup& waiter, std::uint64_t& seq);
  // Caller holds mutex_: keeps `event` for a filtered receiver that accepts it.
  bool keep_matching(Receiver::Wakeup& waiter, const std::shared_ptr<const Event>& event);
  void unsubscribe(const Receiver::Wakeup* wakeup);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<const Event>> ring_;  // sequence numbers [first_, first_ + size)
  std::uint64_t first_ = 0;
  std::vector<std::shared_ptr<Receiver::Wakeup>> waiters_;
};

}  // namespace pontoon
