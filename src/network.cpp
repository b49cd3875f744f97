#include "network.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sys/file_descriptor.hpp"

namespace pontoon {
namespace {

using Bytes = std::span<const char>;
using Clock = std::chrono::steady_clock;

// How long one request may wait for the kernel's complete answer.
constexpr auto kReplyTimeout = std::chrono::seconds(2);
// Dump replies never exceed 32 KiB per datagram; a larger one would arrive truncated.
constexpr std::size_t kDatagramSize = 32768;
// Receive attempts per request: generous for any interface table, yet a bound should the kernel
// never say "done".
constexpr int kMaxAttempts = 4096;
// Reserved for documentation (TEST-NET-1): the route towards it is the default route.
constexpr in_addr_t kRouteProbe = 0xC0000200;  // 192.0.2.0

// Copies a T from the front of `bytes`; netlink data carries no alignment guarantee for us.
template <typename T>
std::optional<T> read_front(Bytes bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

struct Attribute {
  unsigned short type;
  Bytes payload;
};

// Splits a run of route attributes; nullopt when a length field does not fit the data.
std::optional<std::vector<Attribute>> split_attributes(Bytes bytes) {
  std::vector<Attribute> attributes;
  while (bytes.size() >= sizeof(rtattr)) {
    const auto header = read_front<rtattr>(bytes);
    if (header->rta_len < RTA_LENGTH(0) || header->rta_len > bytes.size()) return std::nullopt;
    attributes.push_back(
        {header->rta_type, bytes.subspan(RTA_LENGTH(0), header->rta_len - RTA_LENGTH(0))});
    bytes = bytes.subspan(std::min<std::size_t>(RTA_ALIGN(header->rta_len), bytes.size()));
  }
  return attributes;
}

std::optional<Bytes> find_attribute(const std::vector<Attribute>& attributes, unsigned short type) {
  for (const auto& attribute : attributes) {
    if (attribute.type == type) return attribute.payload;
  }
  return std::nullopt;
}

// Dotted-decimal (or IPv6) text of a raw address; nullopt when the length does not match.
std::optional<std::string> address_text(int family, Bytes raw) {
  const std::size_t expected = family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
  if (raw.size() != expected) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, raw.data(), text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Handles one reply message's payload; false when it is malformed or unacceptable.
using ReplyHandler = std::function<bool(Bytes)>;

// A routing netlink socket, closed on destruction. Every method reports failure as an errno value
// (0 for success) so that callers can tell the kernel's refusals apart.
class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  [[nodiscard]] bool is_open() const { return fd_.valid(); }

  // Sends `request` (a complete netlink message) and passes the payload of every reply of type
  // `reply_type` to `on_reply`: all of them up to NLMSG_DONE for a dump, else the first one.
  // Returns 0, the errno the kernel answered with, or the errno of a failed exchange.
  int transact(Bytes request, unsigned short reply_type, const ReplyHandler& on_reply) {
    const auto header = read_front<nlmsghdr>(request);
    if (!header) return EINVAL;
    if (const int error = send(request)) return error;
    const bool dump = (header->nlmsg_flags & NLM_F_DUMP) != 0;
    const auto deadline = Clock::now() + kReplyTimeout;
    std::vector<char> buffer(kDatagramSize);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      Bytes datagram;
      if (const int error = receive(buffer, deadline, datagram)) return error;
      const auto outcome = handle_datagram(datagram, header->nlmsg_seq, dump, reply_type, on_reply);
      if (outcome) return *outcome;
    }
    return EMSGSIZE;
  }

 private:
  int send(Bytes request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto sent = ::sendto(fd_.get(), request.data(), request.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent < 0) return errno;
    return sent == static_cast<ssize_t>(request.size()) ? 0 : EIO;
  }

  // Waits until `deadline` for one datagram and points `datagram` at it inside `buffer`. An
  // interrupted wait, or a datagram from a sender other than the kernel, leaves it empty.
  int receive(std::vector<char>& buffer, Clock::time_point deadline, Bytes& datagram) {
    datagram = {};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd ready{fd_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled <= 0) return polled == 0 || errno == EINTR ? 0 : errno;
    sockaddr_nl sender{};
    iovec chunk{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &chunk;
    message.msg_iovlen = 1;
    const auto length = ::recvmsg(fd_.get(), &message, 0);
    if (length < 0) return errno == EINTR ? 0 : errno;
    if (message.msg_flags & MSG_TRUNC) return EMSGSIZE;
    if (sender.nl_pid == 0) datagram = Bytes(buffer.data(), static_cast<std::size_t>(length));
    return 0;
  }

  // Goes through the messages of one datagram. Returns the outcome of the exchange once it is
  // over, nullopt while more datagrams are due. Messages answering other requests are skipped.
  static std::optional<int> handle_datagram(Bytes bytes, unsigned sequence, bool dump,
                                            unsigned short reply_type,
                                            const ReplyHandler& on_reply) {
    while (bytes.size() >= sizeof(nlmsghdr)) {
      const auto header = read_front<nlmsghdr>(bytes);
      if (header->nlmsg_len < NLMSG_HDRLEN || header->nlmsg_len > bytes.size()) return EBADMSG;
      const Bytes payload = bytes.subspan(NLMSG_HDRLEN, header->nlmsg_len - NLMSG_HDRLEN);
      if (header->nlmsg_seq == sequence) {
        const auto outcome =
            handle_message(header->nlmsg_type, payload, dump, reply_type, on_reply);
        if (outcome) return outcome;
      }
      bytes = bytes.subspan(std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), bytes.size()));
    }
    return std::nullopt;
  }

  static std::optional<int> handle_message(unsigned short type, Bytes payload, bool dump,
                                           unsigned short reply_type,
                                           const ReplyHandler& on_reply) {
    if (type == NLMSG_ERROR) {
      const auto error = read_front<nlmsgerr>(payload);
      return error ? -error->error : EBADMSG;
    }
    if (type == NLMSG_DONE) {
      // A dump that failed part-way carries the negative errno here.
      const auto status = read_front<int>(payload);
      return status && *status < 0 ? -*status : 0;
    }
    if (type != reply_type || !on_reply(payload)) return EBADMSG;
    return dump ? std::nullopt : std::optional<int>(0);
  }

  sys::FileDescriptor fd_;
};

// An RTM_GETADDR request for `family` with the given header flags.
struct AddressRequest {
  nlmsghdr header;
  ifaddrmsg body;
};

AddressRequest address_request(unsigned char family, unsigned short flags, unsigned sequence) {
  AddressRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = flags;
  request.header.nlmsg_seq = sequence;
  request.body.ifa_family = family;
  return request;
}

// An RTM_GETROUTE lookup of the route the main tables would pick towards the probe address.
struct RouteRequest {
  nlmsghdr header;
  rtmsg body;
  rtattr destination_header;
  in_addr destination;
};

RouteRequest route_request(unsigned sequence) {
  RouteRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.rtm_family = AF_INET;
  request.body.rtm_dst_len = 32;
  request.body.rtm_flags = RTM_F_LOOKUP_TABLE;
  request.destination_header.rta_len = RTA_LENGTH(sizeof(in_addr));
  request.destination_header.rta_type = RTA_DST;
  request.destination.s_addr = htonl(kRouteProbe);
  return request;
}

template <typename T>
Bytes bytes_of(const T& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

// The attributes of an RTM_NEWADDR payload, with its family; nullopt when malformed.
std::optional<std::pair<int, std::vector<Attribute>>> parse_address_message(Bytes payload) {
  const auto message = read_front<ifaddrmsg>(payload);
  if (!message) return std::nullopt;
  auto attributes = split_attributes(
      payload.subspan(std::min<std::size_t>(NLMSG_ALIGN(sizeof(ifaddrmsg)), payload.size())));
  if (!attributes) return std::nullopt;
  return std::pair{message->ifa_family, std::move(*attributes)};
}

// Adds the address of one RTM_NEWADDR record to `out`: IFA_LOCAL, else IFA_ADDRESS. Records of
// families other than IPv4 and IPv6 are skipped. False when the record is malformed.
bool collect_interface_address(Bytes payload, std::vector<std::string>& out) {
  const auto parsed = parse_address_message(payload);
  if (!parsed) return false;
  const auto& [family, attributes] = *parsed;
  if (family != AF_INET && family != AF_INET6) return true;
  auto raw = find_attribute(attributes, IFA_LOCAL);
  if (!raw) raw = find_attribute(attributes, IFA_ADDRESS);
  if (!raw) return true;
  auto text = address_text(family, *raw);
  if (!text) return false;
  out.push_back(std::move(*text));
  return true;
}

// Every IPv4 and IPv6 address in the kernel's dump order; empty if any part of the dump fails.
std::vector<std::string> interface_addresses() {
  RouteSocket socket;
  if (!socket.is_open()) return {};
  std::vector<std::string> addresses;
  const auto request = address_request(AF_UNSPEC, NLM_F_REQUEST | NLM_F_DUMP, 1);
  const int error = socket.transact(bytes_of(request), RTM_NEWADDR, [&](Bytes payload) {
    return collect_interface_address(payload, addresses);
  });
  return error == 0 ? addresses : std::vector<std::string>{};
}

// The first IFA_LOCAL of the kernel's IPv4 address list. This usually is the loopback address.
std::optional<std::string> first_local_ipv4(RouteSocket& socket) {
  std::optional<std::string> first;
  const auto request = address_request(AF_INET, NLM_F_REQUEST | NLM_F_ROOT, 2);
  const int error = socket.transact(bytes_of(request), RTM_NEWADDR, [&](Bytes payload) {
    const auto parsed = parse_address_message(payload);
    if (!parsed) return false;
    const auto& [family, attributes] = *parsed;
    const auto raw = find_attribute(attributes, IFA_LOCAL);
    if (family != AF_INET || !raw || first) return true;
    first = address_text(AF_INET, *raw);
    return first.has_value();
  });
  return error == 0 ? first : std::nullopt;
}

// RTA_PREFSRC of an IPv4 RTM_NEWROUTE payload into `source`; false for another family or
// malformed data. A reply without RTA_PREFSRC leaves `source` empty.
bool read_preferred_source(Bytes payload, std::optional<std::string>& source) {
  const auto message = read_front<rtmsg>(payload);
  if (!message || message->rtm_family != AF_INET) return false;
  const auto attributes = split_attributes(
      payload.subspan(std::min<std::size_t>(NLMSG_ALIGN(sizeof(rtmsg)), payload.size())));
  if (!attributes) return false;
  const auto raw = find_attribute(*attributes, RTA_PREFSRC);
  if (!raw) return true;
  source = address_text(AF_INET, *raw);
  return source.has_value();
}

// The source address of the default IPv4 route. Without such a route (or without a source on
// it) the first IPv4 address of the machine stands in.
std::optional<std::string> primary_address() {
  RouteSocket socket;
  if (!socket.is_open()) return std::nullopt;
  std::optional<std::string> source;
  const auto request = route_request(1);
  const int error = socket.transact(bytes_of(request), RTM_NEWROUTE, [&](Bytes payload) {
    return read_preferred_source(payload, source);
  });
  if (error == ENETUNREACH || (error == 0 && !source)) return first_local_ipv4(socket);
  return error == 0 ? source : std::nullopt;
}

}  // namespace

bool is_lan_address(std::string_view text) {
  return text.find(':') == std::string_view::npos && !text.starts_with("127.") &&
         !text.starts_with("169.254.");
}

std::vector<std::string> lan_addresses() {
  std::vector<std::string> addresses;
  for (auto& text : interface_addresses()) {
    if (is_lan_address(text) && std::ranges::find(addresses, text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  if (const auto primary = primary_address(); primary && is_lan_address(*primary)) {
    std::erase(addresses, *primary);
    addresses.insert(addresses.begin(), *primary);
  }
  return addresses;
}

}  // namespace pontoon
