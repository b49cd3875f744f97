/*
 * Broadcasts events through one shared ring whose entries carry consecutive sequence numbers. An
 * unfiltered receiver holds only the number it will read next and copies events from the ring,
 * while a filtered one gets its matches queued separately during emit(). Channels carry wake-ups
 * but no data: recv() first asks take() for an event or a lag and sleeps only when there is
 * neither. One mutex guards the ring, the list of waiters and the filtered queues.
 */
#include "event_bus.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pontoon {

namespace asio = boost::asio;

// A one-slot signal: emit() leaves a token in it, recv() waits for one. A token left while the
// receiver was busy is found on its next wait, so no wake-up is lost.
struct EventBus::Receiver::Wakeup {
  explicit Wakeup(const asio::any_io_executor& executor, Filter f = nullptr)
      : channel(executor, 1), filter(std::move(f)) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // A filtered receiver's own events, guarded by the bus's mutex.
  const Filter filter;
  // Shares the events with the ring, so a match stays readable here after the ring has dropped it.
  std::deque<std::shared_ptr<const Event>> matched;
  std::uint64_t missed = 0;
};

std::shared_ptr<EventBus> EventBus::create(std::size_t capacity) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // subscribing calls shared_from_this().
  return std::shared_ptr<EventBus>(new EventBus(capacity));
}

void EventBus::emit(std::string kind, Json data) {
  auto event = std::make_shared<const Event>(Event{std::move(kind), std::move(data)});
  std::vector<std::shared_ptr<Receiver::Wakeup>> to_wake;
  {
    std::lock_guard lock(mutex_);
    ring_.push_back(std::move(event));
    if (ring_.size() > capacity_) {
      ring_.pop_front();
      ++first_;
    }
    for (const auto& waiter : waiters_) {
      if (waiter->filter && !keep_matching(*waiter, ring_.back())) continue;
      to_wake.push_back(waiter);
    }
  }
  // Sent after the lock is released; the copied pointers keep a Wakeup alive even if its receiver
  // is destroyed meanwhile. A failed send on a full slot is harmless, as a token is already
  // waiting there.
  for (const auto& waiter : to_wake) waiter->channel.try_send(boost::system::error_code{});
}

bool EventBus::keep_matching(Receiver::Wakeup& waiter, const std::shared_ptr<const Event>& event) {
  if (!waiter.filter(*event)) return false;
  // With a capacity of 256, the 257th unread match drops the first and sets missed to 1.
  if (waiter.matched.size() == capacity_) {
    waiter.matched.pop_front();
    ++waiter.missed;
  }
  waiter.matched.push_back(event);
  return true;
}

std::unique_ptr<EventBus::Receiver> EventBus::subscribe_matching(
    const asio::any_io_executor& executor, Filter filter) {
  auto wakeup = std::make_shared<Receiver::Wakeup>(executor, std::move(filter));
  std::lock_guard lock(mutex_);
  waiters_.push_back(wakeup);
  // The position 0 is a placeholder, since take() never looks at it for a filtered receiver.
  return std::unique_ptr<Receiver>(new Receiver(shared_from_this(), 0, std::move(wakeup)));
}

std::unique_ptr<EventBus::Receiver> EventBus::subscribe(const asio::any_io_executor& executor) {
  auto wakeup = std::make_shared<Receiver::Wakeup>(executor);
  std::lock_guard lock(mutex_);
  waiters_.push_back(wakeup);
  // The start position is read under the same lock as the registration, so no event can slip
  // between them. With first_ at 3 and 5 events held, it is 8, the number the next event will get.
  return std::unique_ptr<Receiver>(
      new Receiver(shared_from_this(), first_ + ring_.size(), std::move(wakeup)));
}

std::variant<std::monostate, Event, Lagged> EventBus::take(Receiver::Wakeup& waiter,
                                                           std::uint64_t& seq) {
  std::lock_guard lock(mutex_);
  if (waiter.filter) {
    // The lag goes out before the queued events because the dropped ones were older; the exchange
    // resets the count, so each loss is reported once.
    if (waiter.missed > 0) return Lagged{std::exchange(waiter.missed, 0)};
    if (waiter.matched.empty()) return std::monostate{};
    auto event = std::move(waiter.matched.front());
    waiter.matched.pop_front();
    return *event;
  }
  // A reader at 10 when first_ is 14 gets a lag of 4 and resumes at 14, the oldest event still
  // held.
  if (seq < first_) {
    const Lagged lagged{first_ - seq};
    seq = first_;
    return lagged;
  }
  if (seq >= first_ + ring_.size()) return std::monostate{};
  return *ring_[seq++ - first_];
}

void EventBus::unsubscribe(const Receiver::Wakeup* wakeup) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [wakeup](const auto& w) { return w.get() == wakeup; });
}

EventBus::Receiver::Receiver(std::shared_ptr<EventBus> bus, std::uint64_t next,
                             std::shared_ptr<Wakeup> wakeup)
    : bus_(std::move(bus)), next_(next), wakeup_(std::move(wakeup)) {}

EventBus::Receiver::~Receiver() {
  bus_->unsubscribe(wakeup_.get());
}

asio::awaitable<Received> EventBus::Receiver::recv() {
  while (true) {
    auto taken = bus_->take(*wakeup_, next_);
    if (auto* event = std::get_if<Event>(&taken)) co_return std::move(*event);
    if (auto* lagged = std::get_if<Lagged>(&taken)) co_return *lagged;
    // A token may be stale, left by an event that an earlier call took without waiting, so waking
    // leads back to take() rather than straight to a result.
    auto [ec] = co_await wakeup_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);  // cancelled
  }
}

}  // namespace pontoon
