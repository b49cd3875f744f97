/*
 * Converts between the typed backend events and the generic kind-plus-JSON form that the bus
 * carries. Going out, std::visit picks the WireForm overload for the event's type. Coming back,
 * from_event() checks the data's shape, then chooses a parser by kind, which chooses a type by
 * action and reads its members through DataReader. The two directions share key names and action
 * strings as plain literals, so a change to one must be repeated in the other or events stop
 * converting back.
 */
#include "events.hpp"

namespace pontoon {

namespace {

struct WireForm {
  Event operator()(const ClientConnected& e) const {
    return {"client",
            {{"action", "client_connected"},
             {"client_id", e.client_id},
             {"device", e.device},
             {"ip", e.ip}}};
  }
  Event operator()(const ClientApproved& e) const {
    return {"client",
            {{"action", "client_approved"},
             {"client_id", e.client_id},
             {"device", e.device},
             {"session_id", e.session_id}}};
  }
  Event operator()(const ClientRejected& e) const {
    return {"client", {{"action", "client_rejected"}, {"client_id", e.client_id}}};
  }
  Event operator()(const ClientDisconnected& e) const {
    return {"client", {{"action", "client_disconnected"}, {"session_id", e.session_id}}};
  }
  Event operator()(const SharingStopped&) const {
    // Both pairs of braces matter: the outer list holds one key-value pair and so becomes an
    // object. A bare pair of strings would become a JSON array, which from_event() refuses.
    return {"client", {{"action", "sharing_stopped"}}};
  }
  Event operator()(const UploadCompleted& e) const {
    return {"file",
            {{"action", "upload_completed"},
             {"filename", e.filename},
             {"from_device", e.from_device},
             {"size", e.size}}};
  }
  Event operator()(const DownloadCompleted& e) const {
    return {"file",
            {{"action", "download_completed"},
             {"filename", e.filename},
             {"size", e.size},
             {"to_device", e.to_device}}};
  }
};

// Reads the named members of a data object; false when one is missing or of another type.
class DataReader {
 public:
  explicit DataReader(const Json& data) : data_(data) {}

  bool read(const char* name, std::string& out) const {
    const auto it = data_.find(name);
    if (it == data_.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  }
  bool read(const char* name, std::uint64_t& out) const {
    const auto it = data_.find(name);
    // Accepts only values stored as unsigned: -1 and 5.0 are refused, and so is a 5 stored from a
    // signed int. The sizes written by WireForm come from unsigned fields and pass.
    if (it == data_.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  }

 private:
  // Held by reference, so the reader must not outlive the event it was made from.
  const Json& data_;
};

std::optional<BackendEvent> client_event(const std::string& action, const DataReader& in) {
  if (action == "client_connected") {
    ClientConnected e;
    // Reading stops at the first member that fails, and the partly filled event is then discarded;
    // control falls through to the final nullopt.
    if (in.read("client_id", e.client_id) && in.read("device", e.device) && in.read("ip", e.ip)) {
      return e;
    }
  } else if (action == "client_approved") {
    ClientApproved e;
    if (in.read("client_id", e.client_id) && in.read("device", e.device) &&
        in.read("session_id", e.session_id)) {
      return e;
    }
  } else if (action == "client_rejected") {
    ClientRejected e;
    if (in.read("client_id", e.client_id)) return e;
  } else if (action == "client_disconnected") {
    ClientDisconnected e;
    if (in.read("session_id", e.session_id)) return e;
  } else if (action == "sharing_stopped") {
    return SharingStopped{};
  }
  // Reached for an unknown action as well as for a known one with a missing or mistyped member;
  // the caller cannot tell these apart.
  return std::nullopt;
}

std::optional<BackendEvent> file_event(const std::string& action, const DataReader& in) {
  if (action == "upload_completed") {
    UploadCompleted e;
    // The type of each field selects the overload, so size must be an unsigned number and the
    // names must be strings.
    if (in.read("filename", e.filename) && in.read("size", e.size) &&
        in.read("from_device", e.from_device)) {
      return e;
    }
  } else if (action == "download_completed") {
    DownloadCompleted e;
    if (in.read("filename", e.filename) && in.read("size", e.size) &&
        in.read("to_device", e.to_device)) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

Event to_event(const BackendEvent& event) {
  return std::visit(WireForm{}, event);
}

std::optional<BackendEvent> from_event(const Event& event) {
  if (!event.data.is_object()) return std::nullopt;
  const DataReader in(event.data);
  std::string action;
  if (!in.read("action", action)) return std::nullopt;
  // An action counts only under its own kind: "client_connected" sent as "file" goes to
  // file_event(), matches nothing there and gives nullopt.
  if (event.kind == "client") return client_event(action, in);
  if (event.kind == "file") return file_event(action, in);
  return std::nullopt;
}

}  // namespace pontoon
