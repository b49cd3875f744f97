// Devices the owner chose to remember for the current sharing period. A browser announces a
// random device key of its own; only a digest of it is kept, in memory, and a later
// announcement carrying a remembered key is approved without the owner. A stop of sharing or a
// shutdown forgets them all. Keys are never logged or written anywhere.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pontoon {

// The SHA-256 digest of a well-formed key (32 to 128 characters of A-Z a-z 0-9 - _), as raw
// bytes; nothing for anything else. Keys come from the browser's random source and hold at
// least 128 bits, so an unsalted digest cannot be turned back into a usable key.
std::optional<std::string> device_key_digest(std::string_view key);

class RememberedDevices {
 public:
  // The key digest a waiting client announced, until its connection ends.
  void note_pending(const std::string& client_id, std::string digest);
  void forget_pending(const std::string& client_id);
  // Remembers the device of a waiting client; false when it announced no key.
  bool remember(const std::string& client_id);
  bool is_remembered(const std::string& digest) const;
  // Forgets every remembered device (the waiting clients' digests stay until they end).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pending_;  // client id -> digest
  std::set<std::string> remembered_;
};

}  // namespace pontoon
