// The backend's news as typed values, and their one wire form: an event of kind "client" or
// "file" whose data object names its "action". The bus carries the wire form; the browser
// connection reads it back as types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "event_bus.hpp"

namespace pontoon {

struct ClientConnected {
  std::string client_id;
  std::string device;
  std::string ip;
};
struct ClientApproved {
  std::string client_id;
  std::string device;
  std::string session_id;
};
struct ClientRejected {
  std::string client_id;
};
struct ClientDisconnected {
  std::string session_id;
};
struct SharingStopped {};
struct UploadCompleted {
  std::string filename;
  std::uint64_t size = 0;
  std::string from_device;
};
struct DownloadCompleted {
  std::string filename;
  std::uint64_t size = 0;
  std::string to_device;
};

using BackendEvent =
    std::variant<ClientConnected, ClientApproved, ClientRejected, ClientDisconnected,
                 SharingStopped, UploadCompleted, DownloadCompleted>;

// The wire form: kind "client" for the registry and sharing, "file" for transfers; data with
// the "action" and the members by their field names.
Event to_event(const BackendEvent& event);

// The typed event of a wire form; nullopt for one that is no backend event (unknown kind or
// action, a member missing or of another type).
std::optional<BackendEvent> from_event(const Event& event);

}  // namespace pontoon
