/*
 * Holds the state of LAN sharing and runs its life cycle: starting and stopping the server, moving
 * clients from pending to approved to ended, and recording transfers. Stored data is changed
 * through Storage, and events go to the EventBus after the stored change they report, except for
 * SharingStopped, which opens a stop. Starts and stops take turns through the LanSlot lock. A set
 * of tokens granted since the last stop is kept in memory, so sessions from before a stop can be
 * refused even if clearing them on disk failed.
 */
#include "server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "http/listener.hpp"
#include "text/diagnostic.hpp"

namespace pontoon {

namespace asio = boost::asio;
using boost::system::error_code;

// The running LAN server (if any), and the lock that serialises its starts and stops. The lock
// is a one-slot channel: taking it sends into the slot (waiters queue in arrival order),
// releasing it empties the slot.
struct ServerState::LanSlot {
  explicit LanSlot(const asio::any_io_executor& executor) : lock(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> lock;
  std::unique_ptr<http::ServerTask> task;
  std::uint16_t port = 0;
};

// Holds the slot for a scope and can be held across co_await, where a std::mutex would block the
// thread and might be unlocked on another one.
class ServerState::LanSlotLock {
 public:
  static asio::awaitable<LanSlotLock> acquire(LanSlot& slot) {
    // Suspends while the slot is full. as_tuple delivers an error as a value, which is dropped
    // here, instead of throwing it.
    co_await slot.lock.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
    co_return LanSlotLock(slot);
  }
  // The source is left null so that its destructor does not empty a slot that now belongs to the
  // new object.
  LanSlotLock(LanSlotLock&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  ~LanSlotLock() { release(); }
  void release() {
    // The pointer is cleared before the slot is emptied, so an early release() followed by the
    // destructor frees the slot once and cannot take it from the next holder.
    if (slot_) std::exchange(slot_, nullptr)->lock.try_receive([](error_code) {});
  }

 private:
  explicit LanSlotLock(LanSlot& slot) : slot_(&slot) {}
  LanSlot* slot_;
};

ServerState::ServerState(std::shared_ptr<Storage> storage, std::shared_ptr<EventBus> bus,
                         asio::any_io_executor executor, LanRouterFactory lan_router_factory,
                         std::function<asio::any_io_executor()> connection_executors,
                         std::shared_ptr<const http::ServerLimits> lan_limits)
    : storage_(std::move(storage)),
      bus_(std::move(bus)),
      executor_(std::move(executor)),
      connection_executors_(std::move(connection_executors)),
      lan_router_factory_(std::move(lan_router_factory)),
      lan_limits_(std::move(lan_limits)),
      registrations_(http::registration_limits_from_environment()),
      lan_(std::make_unique<LanSlot>(executor_)),
      uploads_(std::make_shared<UploadRegistry>(storage_->data_dir() / "partial-uploads", executor_,
                                                UploadRegistry::configured_expiry())) {}

// Defined here, where LanSlot is a complete type, as the unique_ptr holding it requires.
ServerState::~ServerState() = default;

void ServerState::emit_event(const BackendEvent& event) {
  Event wire = to_event(event);
  bus_->emit(std::move(wire.kind), std::move(wire.data));
}

std::unique_ptr<EventBus::Receiver> ServerState::subscribe_events(
    const asio::any_io_executor& executor) {
  return bus_->subscribe(executor);
}

std::unique_ptr<EventBus::Receiver> ServerState::subscribe_events(
    const asio::any_io_executor& executor, EventBus::Filter filter) {
  return bus_->subscribe_matching(executor, std::move(filter));
}

OfferedFiles ServerState::get_offered_files() const {
  std::shared_lock lock(offered_mutex_);
  return offered_files_;
}

void ServerState::set_offered_files(OfferedFiles files) {
  std::unique_lock lock(offered_mutex_);
  // The swap leaves the old list in the parameter, which is destroyed after the lock is released,
  // so readers do not wait for it to be freed.
  offered_files_.swap(files);
}

void ServerState::clear_offered_files() {
  std::unique_lock lock(offered_mutex_);
  offered_files_.clear();
}

std::unique_ptr<http::AdmissionCounter::Ticket> ServerState::admit_registration(
    const std::string& address) {
  return registrations_->admit(address);
}

asio::awaitable<std::string> ServerState::add_pending_client(std::string device, std::string ip,
                                                             std::string user_agent,
                                                             std::string id) {
  Client client{std::move(id), std::move(device), std::move(ip), std::move(user_agent),
                now_timestamp()};
  co_await storage_->update_clients(
      [&client](ClientsData& data) { data.pending.push_back(client); });
  emit_event(ClientConnected{client.id, client.device, client.ip});
  co_return client.id;
}

asio::awaitable<void> ServerState::remove_pending_client(std::string client_id) {
  co_await storage_->update_clients(
      [&client_id](ClientsData& data) { data.remove_pending_client(client_id); });
}

asio::awaitable<std::optional<Session>> ServerState::approve_client(std::string client_id,
                                                                    bool remember) {
  // Finding and moving the client happen in one update, so no other change can come between them.
  // An id that is not pending leaves the data alone; if the client is already connected, the
  // search below still finds it, and an unknown id ends in nullopt.
  const ClientsData clients = co_await storage_->update_clients([&client_id](ClientsData& data) {
    auto it = std::find_if(data.pending.begin(), data.pending.end(),
                           [&](const Client& c) { return c.id == client_id; });
    if (it == data.pending.end()) return;
    // A copy, because removing the pending entry invalidates the iterator.
    Client moved = *it;
    data.remove_pending_client(client_id);
    data.connected.push_back(std::move(moved));
  });
  auto client = std::find_if(clients.connected.begin(), clients.connected.end(),
                             [&](const Client& c) { return c.id == client_id; });
  if (client == clients.connected.end()) co_return std::nullopt;
  // Before the approval event: once the device hears of it, it may reload, and its old
  // connection's end forgets the key it announced.
  if (remember) remembered_devices_.remember(client_id);

  const std::string now = now_timestamp();
  Session fresh{new_id(), client->id, client->device, client->ip, now, now};
  const SessionsData sessions = co_await storage_->update_sessions(
      [&fresh](SessionsData& data) { data.sessions.push_back(fresh); });
  // A client approved again keeps the token it already holds: its earliest session.
  auto session = std::find_if(sessions.sessions.begin(), sessions.sessions.end(),
                              [&](const Session& s) { return s.client_id == client->id; });
  const Session granted = session != sessions.sessions.end() ? *session : fresh;
  {
    std::lock_guard lock(granted_mutex_);
    // Has to happen before the approval event, because the device may use its token as soon as it
    // hears of it, and after a stop a token missing from this set is refused.
    if (granted_since_stop_) granted_since_stop_->insert(granted.id);
  }
  emit_event(ClientApproved{client_id, client->device, granted.id});
  co_return granted;
}

asio::awaitable<bool> ServerState::reject_client(std::string client_id) {
  bool removed = false;
  co_await storage_->update_clients([&](ClientsData& data) {
    const auto before = data.pending.size();
    data.remove_pending_client(client_id);
    // Comparing the sizes shows whether the id was pending, so rejecting an unknown client emits
    // no event and returns false.
    removed = data.pending.size() != before;
  });
  if (removed) emit_event(ClientRejected{client_id});
  co_return removed;
}

asio::awaitable<void> ServerState::end_session(std::string token) {
  std::optional<Session> taken;
  co_await storage_->update_sessions([&](SessionsData& data) { taken = data.take_session(token); });
  // An unknown token, or one ended already, changes nothing further and emits no event. The
  // session is taken first because it supplies the client id needed below.
  if (!taken) co_return;
  {
    std::lock_guard lock(granted_mutex_);
    if (granted_since_stop_) granted_since_stop_->erase(token);
  }
  co_await storage_->update_clients(
      [&](ClientsData& data) { data.remove_connected_client(taken->client_id); });
  emit_event(ClientDisconnected{token});
}

bool ServerState::granted_since_last_stop(const std::string& token) const {
  std::lock_guard lock(granted_mutex_);
  // Before the first stop the set does not exist and every token passes, including those stored by
  // an earlier run. From then on a token has to be in the set.
  return !granted_since_stop_ || granted_since_stop_->contains(token);
}

asio::awaitable<void> ServerState::end_sharing_period(bool report_unsaved) {
  {
    std::lock_guard lock(granted_mutex_);
    // Replaces any earlier set with an empty one, before the stored state is reset. Old tokens are
    // thus refused while the reset is still running, and also if it fails.
    granted_since_stop_.emplace();
  }
  if (!co_await storage_->reset_sharing_state() && report_unsaved) {
    text::write_diagnostic_line(
        "Sharing state could not be saved in the data directory; the sessions granted before "
        "this stop stay refused until the backend restarts");
  }
}

asio::awaitable<bool> ServerState::start_lan_server(std::uint16_t port) {
  auto lock = co_await LanSlotLock::acquire(*lan_);
  // Starting again on the same port leaves the running server alone. A different port stops the
  // old server first, without ending the sharing period, so sessions and partial uploads survive
  // the change.
  if (lan_->task && lan_->port == port) co_return true;
  if (lan_->task) {
    co_await stop_lan_task();
  } else {
    uploads_->clear();  // what a crash during an earlier sharing period left behind
  }

  error_code ec;
  auto acceptor = http::bind_listener(executor_, "0.0.0.0", port, ec);
  if (!acceptor) {
    text::write_diagnostic_line("LAN server failed to bind on 0.0.0.0:" + std::to_string(port) +
                                ": " + ec.message());
    // Released early so that another start or stop need not wait for the storage reset. Nothing
    // after this touches the slot.
    lock.release();
    co_await end_sharing_period(true);
    co_return false;
  }
  auto router = lan_router_factory_(AppState{storage_, shared_from_this()});
  // The task is set before the port, with no suspension between them. The port is compared just
  // when a task exists, so its old value after a stop does no harm.
  lan_->task = http::ServerTask::start(std::move(*acceptor), std::move(router),
                                       connection_executors_, lan_limits_);
  lan_->port = port;
  co_return true;
}

asio::awaitable<void> ServerState::stop_lan_task() {
  // Must be called with the LanSlot lock held. Moving the task out leaves the slot empty before
  // the wait, and without a running server the call does nothing.
  auto task = std::move(lan_->task);
  if (task) co_await task->stop();
}

asio::awaitable<void> ServerState::stop_sharing() {
  // Sent before the server goes down, while subscribers connected through it can still receive it.
  emit_event(SharingStopped{});
  {
    // The lock covers just the stop of the server. That comes before the cleanup, so requests have
    // ended before their sessions, offered files and partial uploads are taken away.
    auto lock = co_await LanSlotLock::acquire(*lan_);
    co_await stop_lan_task();
  }
  co_await end_sharing_period(true);
  clear_offered_files();
  forget_sharing_period();
}

asio::awaitable<void> ServerState::shutdown_sharing() {
  {
    auto lock = co_await LanSlotLock::acquire(*lan_);
    co_await stop_lan_task();
  }
  // The process ends: there is no later request to refuse, and nothing to report.
  co_await end_sharing_period(false);
  forget_sharing_period();
}

void ServerState::forget_sharing_period() {
  uploads_->clear();
  remembered_devices_.clear();
}

asio::awaitable<void> ServerState::record_session_upload(std::string filename, std::uint64_t size,
                                                         std::string token) {
  ActivityData front;
  front.uploads.push_back({filename, size, {}, {}});
  std::string device;
  // Device and time are filled in inside the callback, so they are settled as part of the storage
  // update. The device is also kept outside it, because the event after the update needs the same
  // name.
  co_await storage_->prepend_activity(std::move(front), [&](ActivityData& records) {
    device = storage_->load_sessions_now().device_of(token);
    UploadRecord& record = records.uploads.front();
    record.from_device = device;
    record.at = now_timestamp();
  });
  emit_event(UploadCompleted{std::move(filename), size, std::move(device)});
}

asio::awaitable<void> ServerState::record_download(std::string filename, std::uint64_t size,
                                                   std::string to_device) {
  ActivityData front;
  front.downloads.push_back({filename, size, to_device, now_timestamp()});
  co_await storage_->prepend_activity(std::move(front));
  // The strings are copied into the record above and moved here, so the event has to come last.
  emit_event(DownloadCompleted{std::move(filename), size, std::move(to_device)});
}

}  // namespace pontoon
