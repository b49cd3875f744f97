// Live progress of uploads and downloads, for the event-stream subscribers that ask for it.
// Each transfer counts its bytes in a TransferMeter. While at least one listener exists, the
// meter publishes an event of kind "progress" at most every 250 ms and one when the transfer
// ends; without a listener, counting is all a transfer pays. The events travel on a bus of
// their own, so the default event stream and the browsers' approval waits never see them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "event_bus.hpp"

namespace pontoon {

class ProgressFeed {
 public:
  static constexpr std::string_view kKind = "progress";

  ProgressFeed();

  // A receiver of progress events; the feed counts it as a listener while it lives.
  class Listener {
   public:
    ~Listener();
    EventBus::Receiver& events() { return *receiver_; }

   private:
    friend class ProgressFeed;
    Listener(std::unique_ptr<EventBus::Receiver> receiver,
             std::shared_ptr<std::atomic<unsigned>> count);
    std::unique_ptr<EventBus::Receiver> receiver_;
    std::shared_ptr<std::atomic<unsigned>> count_;
  };
  std::unique_ptr<Listener> listen(const boost::asio::any_io_executor& executor);

  bool has_listeners() const { return listeners_->load(std::memory_order_relaxed) > 0; }
  void publish(Json data);

 private:
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<std::atomic<unsigned>> listeners_;
};

enum class TransferDirection { upload, download };

// The meter of one transfer, used only by the task that runs it. It publishes nothing until it
// knows the transfer's file name. Event data:
// {"action":"transfer_progress","bytes":…,"device":…,"direction":"upload"|"download",
//  "filename":…,"id":…,"state":"active"|"done"|"failed"|"paused","total":…}, with "total" left
// out when the size is not known in advance. "paused" ends a request that carried part of a
// resumable upload: a later request may go on with it (as a transfer of its own).
class TransferMeter {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  // `bytes_before`: what earlier requests of the same file already carried.
  TransferMeter(ProgressFeed& feed, TransferDirection direction, std::optional<std::uint64_t> total,
                std::uint64_t bytes_before = 0);
  TransferMeter(const TransferMeter&) = delete;
  TransferMeter& operator=(const TransferMeter&) = delete;
  // A transfer that ends without finish() is reported as failed.
  ~TransferMeter();

  void set_filename(std::string filename) { filename_ = std::move(filename); }
  void set_device(std::string device) { device_ = std::move(device); }
  // True when someone listens and the device name is still unknown.
  bool wants_device() const { return !device_ && feed_.has_listeners(); }

  void add(std::uint64_t bytes);
  // Publishes the final event (state "done" or "failed"); later calls do nothing.
  void finish(bool completed);
  // Publishes the final event of a request that ended with its file still incomplete.
  void pause();

 private:
  void end(std::string_view state);
  void publish(std::string_view state);

  ProgressFeed& feed_;
  TransferDirection direction_;
  std::optional<std::uint64_t> total_;
  std::string filename_;
  std::optional<std::string> device_;
  std::string id_;  // made on the first publication
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_published_{};
  bool finished_ = false;
};

}  // namespace pontoon
