// The event bus: what a subscriber receives, in which order, and when it is told it lagged.

#include "event_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace pontoon {
namespace {

namespace asio = boost::asio;

// Emits events numbered first..first+count-1 in their "n" member.
void emit_numbered(EventBus& bus, int first, int count) {
  for (int n = first; n < first + count; ++n) bus.emit("client", {{"action", "test"}, {"n", n}});
}

constexpr auto kPatience = std::chrono::seconds(5);

// What a receiver yields: the event's number, or -1 and the count of lost events for a lag.
struct Outcome {
  int n = 0;
  std::uint64_t missed = 0;
};

class EventBusTest : public ::testing::Test {
 protected:
  // Starts receiving `count` results on the io_context; they are in once it has run.
  std::future<std::vector<Outcome>> start_receiving(EventBus::Receiver& receiver, int count) {
    return asio::co_spawn(
        io_,
        [&receiver, count]() -> asio::awaitable<std::vector<Outcome>> {
          std::vector<Outcome> outcomes;
          for (int i = 0; i < count; ++i) {
            Received received = co_await receiver.recv();
            if (auto* event = std::get_if<Event>(&received)) {
              EXPECT_EQ(event->kind, "client");
              outcomes.push_back({event->data.at("n").get<int>(), 0});
            } else {
              outcomes.push_back({-1, std::get<Lagged>(received).missed});
            }
          }
          co_return outcomes;
        },
        asio::use_future);
  }

  // Runs the io_context until the results are in (bounded in time).
  std::vector<Outcome> finish(std::future<std::vector<Outcome>> future) {
    io_.restart();
    io_.run_for(kPatience);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return future.get();
  }

  std::vector<Outcome> receive(EventBus::Receiver& receiver, int count) {
    return finish(start_receiving(receiver, count));
  }

  static std::vector<int> numbers(const std::vector<Outcome>& outcomes) {
    std::vector<int> result;
    for (const Outcome& outcome : outcomes) result.push_back(outcome.n);
    return result;
  }

  static std::vector<int> range(int first, int count) {
    std::vector<int> result;
    for (int n = first; n < first + count; ++n) result.push_back(n);
    return result;
  }

  asio::io_context io_;
  std::shared_ptr<EventBus> bus_ = EventBus::create();
};

TEST_F(EventBusTest, KeepsExactlyTheCapacityForASubscriberThatReadsNothing) {
  auto receiver = bus_->subscribe(io_.get_executor());
  emit_numbered(*bus_, 0, 256);
  EXPECT_EQ(numbers(receive(*receiver, 256)), range(0, 256));
}

TEST_F(EventBusTest, OneEventBeyondTheCapacityIsReportedAsALagThenDeliveryResumes) {
  auto receiver = bus_->subscribe(io_.get_executor());
  emit_numbered(*bus_, 0, 257);
  const auto outcomes = receive(*receiver, 2);
  EXPECT_EQ(outcomes[0].n, -1);
  EXPECT_EQ(outcomes[0].missed, 1u);
  EXPECT_EQ(outcomes[1].n, 1);  // the oldest event still kept
}

TEST_F(EventBusTest, LateSubscriberMissesEarlierEvents) {
  emit_numbered(*bus_, 0, 3);  // nobody listens: lost
  auto receiver = bus_->subscribe(io_.get_executor());
  emit_numbered(*bus_, 3, 1);
  EXPECT_EQ(numbers(receive(*receiver, 1)), std::vector<int>{3});
}

TEST_F(EventBusTest, TwoSubscribersReceiveEverythingInTheSameOrder) {
  auto first = bus_->subscribe(io_.get_executor());
  auto second = bus_->subscribe(io_.get_executor());
  emit_numbered(*bus_, 0, 10);
  EXPECT_EQ(numbers(receive(*first, 10)), range(0, 10));
  EXPECT_EQ(numbers(receive(*second, 10)), range(0, 10));
}

TEST_F(EventBusTest, WaitingReceiverIsWokenByEmittersOnOtherThreads) {
  auto receiver = bus_->subscribe(io_.get_executor());
  auto future = start_receiving(*receiver, 200);
  std::thread runner([this] { io_.run_for(kPatience); });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([this, t] { emit_numbered(*bus_, t * 50, 50); });
  }
  for (auto& emitter : emitters) emitter.join();
  runner.join();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Each emitter's events arrive in its order, and none is lost or repeated.
  std::vector<int> last(4, -1);
  std::vector<int> seen;
  for (const Outcome& outcome : future.get()) {
    ASSERT_GE(outcome.n, 0);
    const int emitter = outcome.n / 50;
    EXPECT_GT(outcome.n, last[emitter]);
    last[emitter] = outcome.n;
    seen.push_back(outcome.n);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, range(0, 200));
}

}  // namespace
}  // namespace pontoon
