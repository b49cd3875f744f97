// Transfer meters: what they publish on the progress feed, and how often.

#include "transfer_progress.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace pontoon {
namespace {

namespace asio = boost::asio;

// Meters publish to feed_, and listener_ queues their events until published() drains them on io_.
// The listener exists before any test creates a meter, so no event is missed.
class TransferMeterTest : public ::testing::Test {
 protected:
  // Everything published so far: a marker is published last and the events before it are read.
  std::vector<Json> published() {
    feed_.publish({{"action", "marker"}});
    auto future = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<std::vector<Json>> {
          std::vector<Json> events;
          while (true) {
            // Receiving suspends until an event is there, so the marker is what ends the loop. The
            // marker itself is not returned.
            Received received = co_await listener_->events().recv();
            Event& event = std::get<Event>(received);
            EXPECT_EQ(event.kind, "progress");
            if (event.data["action"] == "marker") co_return events;
            events.push_back(std::move(event.data));
          }
        },
        asio::use_future);
    // An io_context that has run out of work stays stopped, and without the restart a later run
    // would return at once.
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    return future.get();
  }

  // The members of each event that change during a transfer.
  static std::vector<Json> progress_of(const std::vector<Json>& events) {
    std::vector<Json> result;
    for (const Json& event : events) {
      // A missing total becomes null, so an event without one reads as {"active", 7, null}. The
      // state and the byte count must be present in every event.
      result.push_back({event["state"], event["bytes"], event.value("total", Json())});
    }
    return result;
  }

  asio::io_context io_;
  ProgressFeed feed_;
  // Declared last because it is made from both feed_ and io_, and so it is destroyed before them.
  std::unique_ptr<ProgressFeed::Listener> listener_ = feed_.listen(io_.get_executor());
};

TEST_F(TransferMeterTest, SamplesAtMostOncePerIntervalAndOnceAtTheEnd) {
  TransferMeter meter(feed_, TransferDirection::download, 100);
  meter.set_filename("a.bin");
  meter.set_device("Phone");
  meter.add(10);  // the first sample goes out at once
  meter.add(10);  // too soon after it
  // Waiting just past the interval lets the next call publish again. The second call raised the
  // count to 20 silently, so the third reports 30. The end is published without regard to the
  // interval, again with 30, and the total stays at the announced 100.
  std::this_thread::sleep_for(TransferMeter::kInterval + std::chrono::milliseconds(10));
  meter.add(10);
  meter.finish(true);
  meter.finish(false);  // only the first end counts
  const auto events = published();
  EXPECT_EQ(progress_of(events),
            (std::vector<Json>{{"active", 10, 100}, {"active", 30, 100}, {"done", 30, 100}}));
  const std::string id = events[0]["id"];
  EXPECT_EQ(id.size(), 36u);
  for (const Json& event : events) {
    EXPECT_EQ(event["id"], id);
    EXPECT_EQ(event["action"], "transfer_progress");
    EXPECT_EQ(event["direction"], "download");
    EXPECT_EQ(event["filename"], "a.bin");
    EXPECT_EQ(event["device"], "Phone");
  }
}

TEST_F(TransferMeterTest, NamelessTransferPublishesNothing) {
  {
    // The inner scope destroys the meter before the events are read, so anything published on
    // destruction would be caught too.
    TransferMeter meter(feed_, TransferDirection::upload, 50);
    meter.add(50);
    meter.finish(true);
  }
  EXPECT_TRUE(published().empty());
}

TEST_F(TransferMeterTest, UnknownTotalIsLeftOutUntilACompletedTransferKnowsIt) {
  TransferMeter meter(feed_, TransferDirection::upload, std::nullopt);
  // A device is wanted while none is set and somebody listens.
  EXPECT_TRUE(meter.wants_device());
  meter.set_filename("b.txt");
  meter.add(7);
  meter.finish(true);
  // While the transfer runs, its total is unknown. Successful completion settles it as the 7 bytes
  // counted.
  EXPECT_EQ(progress_of(published()), (std::vector<Json>{{"active", 7, nullptr}, {"done", 7, 7}}));
}

TEST_F(TransferMeterTest, TransferEndingUnfinishedIsReportedAsFailedWithItsOwnId) {
  {
    // This meter leaves its scope without a call to finish, and its destructor then reports the
    // failure with the 4 bytes reached.
    TransferMeter first(feed_, TransferDirection::upload, 9);
    first.set_filename("c.txt");
    first.add(4);
  }
  {
    TransferMeter second(feed_, TransferDirection::upload, 9);
    second.set_filename("c.txt");
    second.add(9);
    second.finish(true);
  }
  const auto events = published();
  EXPECT_EQ(
      progress_of(events),
      (std::vector<Json>{{"active", 4, 9}, {"failed", 4, 9}, {"active", 9, 9}, {"done", 9, 9}}));
  EXPECT_EQ(events[0]["id"], events[1]["id"]);
  EXPECT_NE(events[1]["id"], events[2]["id"]);
}

TEST_F(TransferMeterTest, PartOfAResumableUploadCountsFromItsOffsetAndEndsPaused) {
  // The last argument is the offset where this part starts, so adding 15 bytes reports 60 + 15 =
  // 75 of 100.
  TransferMeter meter(feed_, TransferDirection::upload, 100, 60);
  meter.set_filename("d.bin");
  meter.add(15);
  // Pausing is an end like any other: the finish after it publishes nothing.
  meter.pause();
  meter.finish(true);
  EXPECT_EQ(progress_of(published()),
            (std::vector<Json>{{"active", 75, 100}, {"paused", 75, 100}}));
}

TEST_F(TransferMeterTest, NoDeviceIsWantedOnceKnownOrWithoutListener) {
  TransferMeter meter(feed_, TransferDirection::upload, 1);
  meter.set_device("Phone");
  EXPECT_FALSE(meter.wants_device());
  // The next meter has no device either, so only the missing listener can make its answer false.
  listener_.reset();
  TransferMeter unheard(feed_, TransferDirection::upload, 1);
  EXPECT_FALSE(unheard.wants_device());
  EXPECT_FALSE(feed_.has_listeners());
}

}  // namespace
}  // namespace pontoon
