// The data directory: its four stores and the operations the backend uses.

#include "storage.hpp"

#include <utility>

namespace pontoon {

// A set optional becomes its value and an unset one an explicit null, so the object has the same
// keys whether or not sharing is on.
Json to_wire_json(const StatusSnapshot& s) {
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  return Json{{"running", s.running},
              {"port", or_null(s.port)},
              {"internal_port", or_null(s.internal_port)},
              {"upload_dir", or_null(s.upload_dir)},
              {"shared_dir", or_null(s.shared_dir)},
              {"sharing_enabled", s.sharing_enabled},
              {"connected_clients", s.connected_clients},
              {"pending_clients", s.pending_clients}};
}

// Members initialise in declaration order, so data_dir_ must stay declared before the stores:
// their paths are built from it, the argument having been moved away.
Storage::Storage(std::filesystem::path data_dir, boost::asio::any_io_executor blocking_pool)
    : data_dir_(std::move(data_dir)),
      config_(data_dir_ / "config.json", blocking_pool),
      sessions_(data_dir_ / "sessions.json", blocking_pool),
      clients_(data_dir_ / "clients.json", blocking_pool),
      activity_(data_dir_ / "activity.json", blocking_pool) {}

boost::asio::awaitable<Config> Storage::load_config() {
  Config config = co_await config_.load();
  // Outside the lock: normalising asks only for the working directory.
  config.normalize_dirs();
  co_return config;
}

Config Storage::load_config_now() const {
  Config config = config_.load_now();
  config.normalize_dirs();
  return config;
}

boost::asio::awaitable<std::error_code> Storage::save_config(Config config) {
  co_return co_await config_.save(std::move(config));
}

// Not a coroutine itself, like the other plain forwards below: it hands the store's awaitable to
// the caller, who must co_await it.
boost::asio::awaitable<SessionsData> Storage::load_sessions() {
  return sessions_.load();
}

boost::asio::awaitable<ClientsData> Storage::load_clients() {
  return clients_.load();
}

boost::asio::awaitable<ClientsData> Storage::update_clients(
    std::function<void(ClientsData&)> change) {
  return clients_.update(std::move(change));
}

boost::asio::awaitable<SessionsData> Storage::update_sessions(
    std::function<void(SessionsData&)> change, std::function<void(const SessionsData&)> then) {
  return sessions_.update(std::move(change), std::move(then));
}

boost::asio::awaitable<ActivityData> Storage::load_activity() {
  return activity_.load();
}

boost::asio::awaitable<ActivityData> Storage::update_activity(
    std::function<void(ActivityData&)> change) {
  return activity_.update(std::move(change));
}

boost::asio::awaitable<void> Storage::prepend_activity(
    ActivityData front, std::function<void(ActivityData&)> complete) {
  return activity_.prepend(std::move(front), std::move(complete));
}

boost::asio::awaitable<StatusSnapshot> Storage::status_snapshot() {
  // Two locks, one after the other; never both at once.
  Config config = co_await load_config();
  // The config lock is released by now, so a change may land between the two loads and the counts
  // can be newer than the settings.
  const ClientsData clients = co_await load_clients();
  StatusSnapshot s;
  s.running = config.sharing_enabled;
  s.sharing_enabled = config.sharing_enabled;
  // With sharing off the ports and directories stay unset, even though the config holds values for
  // them.
  if (config.sharing_enabled) {
    s.port = config.port;
    s.internal_port = config.internal_port;
    s.upload_dir = std::move(config.upload_dir);
    s.shared_dir = std::move(config.shared_dir);
  }
  s.connected_clients = clients.connected.size();
  s.pending_clients = clients.pending.size();
  co_return s;
}

boost::asio::awaitable<bool> Storage::reset_sharing_state() {
  // The empty session and device lists are whole records: writing them needs no read, so they
  // are saved even when the files cannot be read at the moment.
  bool saved = true;
  // When the config cannot be read, nothing is written over it, which keeps its other settings;
  // the failure is noted and the two resets below still run.
  try {
    Config config = co_await load_config();
    config.sharing_enabled = false;
    // An empty error code means success, hence the negation. The config came from load_config, so
    // the file receives the normalised directories.
    saved = !co_await config_.save(std::move(config));
  } catch (const StoreUnavailable&) {
    saved = false;
  }
  // The save stands before && so that an earlier failure cannot short-circuit it away: with saved
  // already false, the write is still attempted and the result stays false.
  saved = !co_await sessions_.save(SessionsData::make_default()) && saved;
  saved = !co_await clients_.save(ClientsData::make_default()) && saved;
  co_return saved;
}

}  // namespace pontoon
