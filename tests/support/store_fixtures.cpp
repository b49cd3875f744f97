/*
 * Makes a scratch directory that lives as long as its TempDir, reads and writes whole files as raw
 * bytes, and builds sample records. A Runtime starts its threads on construction, and its work
 * guard keeps them running while no task is queued. Its destructor therefore has to end them in a
 * fixed order.
 */
#include "store_fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pontoon::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::path(::testing::TempDir()) / "pontoon-test-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights come back first, since a directory without write permission could not be emptied.
  // Errors go to `ec`, as a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string parse_error_of(std::string_view text) {
  try {
    parse_strict(text);
  } catch (const RecordError& e) {
    return e.what();
  }
  return "";
}

Session session(std::string id, std::string client_id) {
  Session s;
  s.id = std::move(id);
  s.client_id = std::move(client_id);
  return s;
}

Client client(std::string id) {
  return Client{std::move(id), "dev", "10.0.0.1", "ua", "2025-03-07T14:05:09.004210"};
}

Client named_client(std::string id, std::string device) {
  Client c;
  c.id = std::move(id);
  c.device = std::move(device);
  return c;
}

Runtime::Runtime(int io_threads, int pool_threads)
    : pool_(static_cast<std::size_t>(pool_threads)), work_(boost::asio::make_work_guard(io_)) {
  for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  // Makes run() return even with handlers still queued; without it the joins would wait for
  // unfinished tasks.
  io_.stop();
  for (auto& t : threads_) t.join();
  pool_.join();
}

}  // namespace pontoon::test_support
