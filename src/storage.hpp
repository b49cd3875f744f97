// Storage: the data directory and its four files, with the operations the rest of the backend
// uses. Loads fall back to defaults for missing or malformed files, and an existing file that
// cannot be read now fails the operation with StoreUnavailable (see json_store.hpp). Each
// operation holds at most one file lock at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "json_store.hpp"

namespace pontoon {

struct StatusSnapshot {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> internal_port;
  std::optional<std::string> upload_dir;
  std::optional<std::string> shared_dir;
  bool sharing_enabled = false;
  std::uint64_t connected_clients = 0;
  std::uint64_t pending_clients = 0;
};

// Wire form of the snapshot; absent fields are null.
Json to_wire_json(const StatusSnapshot& s);

class Storage {
 public:
  Storage(std::filesystem::path data_dir, boost::asio::any_io_executor blocking_pool);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Directories normalised (not written back).
  boost::asio::awaitable<Config> load_config();
  boost::asio::awaitable<std::error_code> save_config(Config config);
  boost::asio::awaitable<SessionsData> load_sessions();
  boost::asio::awaitable<ClientsData> load_clients();
  boost::asio::awaitable<ClientsData> update_clients(std::function<void(ClientsData&)> change);
  // `then` follows the save in the same pool job (see JsonStore::update).
  boost::asio::awaitable<SessionsData> update_sessions(
      std::function<void(SessionsData&)> change,
      std::function<void(const SessionsData&)> then = {});
  boost::asio::awaitable<ActivityData> load_activity();
  boost::asio::awaitable<ActivityData> update_activity(std::function<void(ActivityData&)> change);
  // The update_activity that puts `front`'s records at the front of the lists, without reading
  // the whole log into memory (see prepend_json); `complete` fills them in on the blocking pool
  // just before (see JsonStore::prepend).
  boost::asio::awaitable<void> prepend_activity(ActivityData front,
                                                std::function<void(ActivityData&)> complete = {});
  // load_sessions and load_config for work already running on the blocking pool (see
  // JsonStore::load_now).
  SessionsData load_sessions_now() const { return sessions_.load_now(); }
  Config load_config_now() const;
  boost::asio::awaitable<StatusSnapshot> status_snapshot();
  // sharing_enabled false; no sessions; no pending or connected clients. Activity untouched.
  // Every step runs whatever became of the others; false when one of them was not saved.
  boost::asio::awaitable<bool> reset_sharing_state();

 private:
  std::filesystem::path data_dir_;
  JsonStore<Config> config_;
  JsonStore<SessionsData> sessions_;
  JsonStore<ClientsData> clients_;
  JsonStore<ActivityData> activity_;
};

}  // namespace pontoon
