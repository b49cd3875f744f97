/*
 * Turns a browser's device key into a digest and keeps two collections of digests under one mutex:
 * those of waiting clients by client id, and those remembered. remember() copies from the first to
 * the second, so note_pending() has to come before it.
 */
#include "remembered_devices.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace pontoon {

namespace {

constexpr std::size_t kMinKeyLength = 32;
constexpr std::size_t kMaxKeyLength = 128;

bool is_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> device_key_digest(std::string_view key) {
  if (key.size() < kMinKeyLength || key.size() > kMaxKeyLength ||
      !std::all_of(key.begin(), key.end(), is_key_character)) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  // The size is passed along because the digest is raw bytes and may hold a zero byte, which would
  // end a C string early.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

void RememberedDevices::note_pending(const std::string& client_id, std::string digest) {
  std::lock_guard lock(mutex_);
  pending_[client_id] = std::move(digest);
}

void RememberedDevices::forget_pending(const std::string& client_id) {
  std::lock_guard lock(mutex_);
  pending_.erase(client_id);
}

bool RememberedDevices::remember(const std::string& client_id) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(client_id);
  if (it == pending_.end()) return false;
  // The pending entry stays, so a second call also returns true and inserts nothing new.
  remembered_.insert(it->second);
  return true;
}

bool RememberedDevices::is_remembered(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  return remembered_.contains(digest);
}

void RememberedDevices::clear() {
  std::lock_guard lock(mutex_);
  remembered_.clear();
}

}  // namespace pontoon
