// The shared state every handler of both servers receives, and the operations of the server
// module: events, the device registry, the LAN server's lifecycle, offered files, and the
// transfer log. None of these operations fails towards its caller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "event_bus.hpp"
#include "events.hpp"
#include "http/limits.hpp"
#include "remembered_devices.hpp"
#include "storage.hpp"
#include "transfer_progress.hpp"
#include "upload_registry.hpp"

namespace pontoon {

namespace http {
class Router;
class ServerTask;
}  // namespace http

class ServerState;

// A cheap handle: every copy refers to the same Storage and ServerState.
struct AppState {
  std::shared_ptr<Storage> storage;
  std::shared_ptr<ServerState> server;
};

// Display name -> file path of the files the controller offers for download.
using OfferedFiles = std::map<std::string, std::string>;

// Builds the LAN router for one sharing period (supplied by the browser module, so that the
// state and the handlers do not depend on each other).
using LanRouterFactory = std::function<std::shared_ptr<const http::Router>(AppState)>;

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(std::shared_ptr<Storage> storage, std::shared_ptr<EventBus> bus,
              boost::asio::any_io_executor executor, LanRouterFactory lan_router_factory,
              std::function<boost::asio::any_io_executor()> connection_executors,
              std::shared_ptr<const http::ServerLimits> lan_limits =
                  std::make_shared<const http::ServerLimits>(http::lan_limits_from_environment()));
  ~ServerState();

  // Resumable uploads in progress, and the devices remembered in this sharing period; both are
  // forgotten when sharing stops or the process shuts down.
  UploadRegistry& uploads() { return *uploads_; }
  RememberedDevices& remembered_devices() { return remembered_devices_; }

  // Events.
  void emit_event(const BackendEvent& event);
  std::unique_ptr<EventBus::Receiver> subscribe_events(
      const boost::asio::any_io_executor& executor);
  // Only the events that `filter` accepts; no other events can make it lag.
  std::unique_ptr<EventBus::Receiver> subscribe_events(const boost::asio::any_io_executor& executor,
                                                       EventBus::Filter filter);
  // Progress of transfers in flight, for the subscribers that ask for it.
  ProgressFeed& progress() { return progress_; }

  // Offered files: readers get a whole copy; a replacement swaps the whole map.
  OfferedFiles get_offered_files() const;
  void set_offered_files(OfferedFiles files);
  void clear_offered_files();

  // A place among the live /ws/client registrations of `address`; null when it has its fill.
  std::unique_ptr<http::AdmissionCounter::Ticket> admit_registration(const std::string& address);

  // Device registry (clients.json and sessions.json).
  // `id` may be chosen by the caller, so that it can listen for the decisions about the
  // client before anyone learns of it.
  boost::asio::awaitable<std::string> add_pending_client(std::string device, std::string ip,
                                                         std::string user_agent,
                                                         std::string id = new_id());
  boost::asio::awaitable<void> remove_pending_client(std::string client_id);
  // With `remember`, the client's announced device key is remembered before the approval is
  // announced, so that the approved device may reconnect at once and find itself remembered.
  boost::asio::awaitable<std::optional<Session>> approve_client(std::string client_id,
                                                                bool remember = false);
  boost::asio::awaitable<bool> reject_client(std::string client_id);
  boost::asio::awaitable<void> end_session(std::string token);
  // False for a token granted before the last stop of sharing (or before the last reset by a
  // failed start): a stop ends every session even when the emptied sessions.json could not
  // be saved.
  bool granted_since_last_stop(const std::string& token) const;

  // LAN server lifecycle. A start on the running port keeps the running server; a start on
  // another port replaces it; a failed bind resets the sharing state and returns false.
  boost::asio::awaitable<bool> start_lan_server(std::uint16_t port);
  boost::asio::awaitable<void> stop_sharing();
  boost::asio::awaitable<void> shutdown_sharing();

  // Transfer log: the record goes to the front of its list, then the event goes out.
  // An upload's record carries the device of the session holding `token` ("Unknown" when none
  // does), read from sessions.json once the file is complete, in the same pool job as the
  // insertion.
  boost::asio::awaitable<void> record_session_upload(std::string filename, std::uint64_t size,
                                                     std::string token);
  boost::asio::awaitable<void> record_download(std::string filename, std::uint64_t size,
                                               std::string to_device);

 private:
  class LanSlotLock;
  // Caller holds the LAN slot lock.
  boost::asio::awaitable<void> stop_lan_task();
  // reset_sharing_state, and the in-memory end of every session granted so far; a reset that
  // could not be saved is reported on standard error when `report_unsaved`.
  boost::asio::awaitable<void> end_sharing_period(bool report_unsaved);
  // Partial uploads and remembered devices.
  void forget_sharing_period();

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<EventBus> bus_;
  ProgressFeed progress_;
  boost::asio::any_io_executor executor_;
  std::function<boost::asio::any_io_executor()> connection_executors_;  // for LAN connections
  LanRouterFactory lan_router_factory_;
  std::shared_ptr<const http::ServerLimits> lan_limits_;  // shared by every LAN server
  std::shared_ptr<http::AdmissionCounter> registrations_;

  struct LanSlot;
  std::unique_ptr<LanSlot> lan_;  // the running LAN server and its lock

  std::shared_ptr<UploadRegistry> uploads_;
  RememberedDevices remembered_devices_;

  mutable std::shared_mutex offered_mutex_;  // held only while copying or swapping
  OfferedFiles offered_files_;

  // The tokens granted since the last end of a sharing period; nullopt before the first one
  // (the sessions in sessions.json then all count, also those of an earlier process).
  mutable std::mutex granted_mutex_;
  std::optional<std::unordered_set<std::string>> granted_since_stop_;
};

}  // namespace pontoon
