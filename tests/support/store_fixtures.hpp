// Fixtures shared by the tests of the data files and of Storage: a scratch directory, whole-file
// reads and writes, sample records and a runtime shaped like the real process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models.hpp"

namespace pontoon::test_support {

// A fresh directory under the test temp dir, removed (with whatever it holds, even read-only
// parts) afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

// The parser's description of why `text` is not a JSON document; "" when it is one.
std::string parse_error_of(std::string_view text);

Session session(std::string id, std::string client_id = "");
// A client with every field set.
Client client(std::string id);
// A client with only its id and device set.
Client named_client(std::string id, std::string device = "");

// An io_context run by several threads plus a blocking pool, as in the real process.
class Runtime {
 public:
  explicit Runtime(int io_threads = 4, int pool_threads = 4);
  ~Runtime();

  boost::asio::any_io_executor pool() { return pool_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace pontoon::test_support
