/*
 * Counts a transfer's bytes and turns them into events on the feed's own bus. Listeners raise and
 * lower a shared counter, which the meter checks before it builds an event. add() sends throttled
 * "active" events, while finish(), pause() and the destructor all go through end(), where the
 * first call wins.
 */
#include "transfer_progress.hpp"

namespace pontoon {

ProgressFeed::ProgressFeed()
    : bus_(EventBus::create()), listeners_(std::make_shared<std::atomic<unsigned>>(0)) {}

ProgressFeed::Listener::Listener(std::unique_ptr<EventBus::Receiver> receiver,
                                 std::shared_ptr<std::atomic<unsigned>> count)
    : receiver_(std::move(receiver)), count_(std::move(count)) {
  // Relaxed order is enough: the counter only hints whether publishing is worthwhile and guards no
  // other data.
  count_->fetch_add(1, std::memory_order_relaxed);
}

ProgressFeed::Listener::~Listener() {
  count_->fetch_sub(1, std::memory_order_relaxed);
}

std::unique_ptr<ProgressFeed::Listener> ProgressFeed::listen(
    const boost::asio::any_io_executor& executor) {
  // Plain new, since make_unique cannot reach the private constructor. The listener shares
  // ownership of the counter, so it may outlive the feed.
  return std::unique_ptr<Listener>(new Listener(bus_->subscribe(executor), listeners_));
}

void ProgressFeed::publish(Json data) {
  bus_->emit(std::string(kKind), std::move(data));
}

TransferMeter::TransferMeter(ProgressFeed& feed, TransferDirection direction,
                             std::optional<std::uint64_t> total, std::uint64_t bytes_before)
    : feed_(feed), direction_(direction), total_(total), bytes_(bytes_before) {}

// Has no effect after finish() or pause(), which have already set finished_.
TransferMeter::~TransferMeter() {
  finish(false);
}

void TransferMeter::add(std::uint64_t bytes) {
  bytes_ += bytes;
  // Bytes are counted before this return, so a listener who joins midway still sees the full
  // count.
  if (!feed_.has_listeners() || filename_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_published_ < kInterval) return;
  last_published_ = now;
  publish("active");
}

void TransferMeter::finish(bool completed) {
  // A completed transfer whose size was not known in advance now knows it.
  if (completed && !finished_ && !total_) total_ = bytes_;
  end(completed ? "done" : "failed");
}

void TransferMeter::pause() {
  end("paused");
}

void TransferMeter::end(std::string_view state) {
  if (finished_) return;
  // Set even when nobody listens, so the destructor cannot later report a completed transfer as
  // failed.
  finished_ = true;
  if (feed_.has_listeners() && !filename_.empty()) publish(state);
}

void TransferMeter::publish(std::string_view state) {
  if (id_.empty()) id_ = new_id();
  Json data = {{"action", "transfer_progress"},
               {"bytes", bytes_},
               {"device", device_.value_or("")},
               {"direction", direction_ == TransferDirection::upload ? "upload" : "download"},
               {"filename", filename_},
               {"id", id_},
               {"state", state}};
  if (total_) data["total"] = *total_;
  feed_.publish(std::move(data));
}

}  // namespace pontoon
