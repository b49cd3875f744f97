// pontoon-backend: parses the command line, prepares the data directory and the shared state,
// serves the internal API on 127.0.0.1, and cleans up on SIGINT or SIGTERM.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "browser.hpp"
#include "cpu_count.hpp"
#include "http/connection.hpp"
#include "http/listener.hpp"
#include "internal.hpp"
#include "text/diagnostic.hpp"

namespace asio = boost::asio;
using namespace pontoon;

namespace {

constexpr std::string_view kVersion = "0.1.0";

constexpr std::string_view kUsage =
    "Usage: pontoon-backend [--internal-port PORT] [--data-dir DIR]\n"
    "\n"
    "Serves the internal API on 127.0.0.1:PORT for the controller; the LAN server starts\n"
    "only when the controller asks for it (POST /internal/start).\n"
    "\n"
    "  --internal-port PORT  port of the internal API, 1000 to 10000 (default 8765)\n"
    "  --data-dir DIR        directory of the data files, created when missing (default data)\n"
    "  -h, --help            print this help and exit\n"
    "  --version             print the version and exit\n";

// What the command line asks for: to serve, or only to print the usage or the version.
enum class Request { serve, help, version };

struct Options {
  Request request = Request::serve;
  std::uint16_t internal_port = 8765;
  std::string data_dir = "data";
};

// An optional single "+", then decimal digits whose value fits 16 bits and lies in 1000..10000.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1000 || value > 10000) return std::nullopt;
  return value;
}

void print_line(const std::string& line) {
  text::write_diagnostic_line(line);
}

// Options from the command line, read left to right; exits with status 1 on an invalid port.
// An option's value is the next argument whatever it looks like, so "--data-dir --help" names
// a directory. A help or version request ends the reading.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      options.request = Request::help;
      return options;
    } else if (arg == "--version") {
      options.request = Request::version;
      return options;
    } else if (arg == "--internal-port" && has_value) {
      const std::string_view value = argv[++i];
      auto port = parse_port(value);
      if (!port) {
        print_line("Invalid --internal-port '" + std::string(value) +
                   "': must be in range 1000-10000");
        std::exit(1);
      }
      options.internal_port = *port;
    } else if (arg == "--data-dir" && has_value) {
      options.data_dir = argv[++i];
    }
  }
  return options;
}

// The data files hold session tokens and the installation's secret: a data directory made
// here is private to the owner. Returns why the directory cannot be used, when it cannot; the
// process still serves, and the persistence layer absorbs the failed reads and writes.
std::optional<std::string> prepare_data_dir(const std::string& dir) {
  // An empty data directory puts the files in the working directory.
  const std::filesystem::path path(dir.empty() ? "." : dir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  if (::access(path.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return std::nullopt;
}

// `signals` is registered by the caller right after the start-up lines, so that a signal that
// arrives from then on always gets the clean-up.
asio::awaitable<void> shutdown_watcher(std::unique_ptr<asio::signal_set> signals, AppState state) {
  co_await signals->async_wait(asio::use_awaitable);
  // Further signals stay caught by the set and change nothing while the clean-up runs.
  co_await state.server->shutdown_sharing();
  std::fflush(stderr);
  ::_exit(0);
}

// Each allocator arena keeps the free memory of the busiest moment it has seen. Once no request
// has begun for a whole tick, that memory goes back to the system (once per quiet spell), so
// that the backend's resident size after a burst is what it holds, not what it once needed.
// The trim walks every arena under its lock: it runs on the blocking pool.
asio::awaitable<void> return_memory_when_idle(asio::any_io_executor pool) {
  constexpr auto kTick = std::chrono::seconds(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t seen = http::requests_begun();
  bool returned = false;
  for (;;) {
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::use_awaitable);
    const std::uint64_t now = http::requests_begun();
    if (now != seen) {
      seen = now;
      returned = false;
    } else if (!returned) {
      returned = true;
      asio::post(pool, [] { malloc_trim(0); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // glibc would give each of the many I/O and pool threads an allocator arena of its own, and
  // each arena keeps the peak of the whole-file records it once held: after a burst of load the
  // resident size would stay tens of MiB above its baseline. Two arenas keep it there.
  mallopt(M_ARENA_MAX, 2);
  // Every descriptor the system allows: the LAN server's caps are taken from this limit.
  http::raise_descriptor_limit();
  // One I/O thread per CPU the process may run on, not per CPU of the machine: under taskset or
  // a cpuset the extra threads would only take turns. The blocking pool keeps a second thread
  // even on one CPU, so that a file operation waiting for the disk does not hold up the others.
  const unsigned threads = usable_cpu_count();
  http::IoThreads io_threads(threads);
  asio::io_context& io = io_threads.main();
  auto connection_executors = [&io_threads] { return io_threads.next(); };
  asio::thread_pool blocking_pool(std::max(2u, threads));

  const Options options = parse_options(argc, argv);
  if (options.request == Request::help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (options.request == Request::version) {
    std::printf("pontoon-backend %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  auto bus = EventBus::create();
  const auto data_dir_problem = prepare_data_dir(options.data_dir);
  auto storage = std::make_shared<Storage>(options.data_dir, blocking_pool.get_executor());
  auto lan_limits = std::make_shared<const http::ServerLimits>(http::lan_limits_from_environment());
  auto lan_router_factory = [pool = blocking_pool.get_executor()](AppState lan_state) {
    return make_lan_router(std::move(lan_state), pool);
  };
  AppState state{storage,
                 std::make_shared<ServerState>(storage, bus, io.get_executor(), lan_router_factory,
                                               connection_executors, lan_limits)};
  auto router = make_internal_router(state, blocking_pool.get_executor());

  boost::system::error_code ec;
  auto listener = http::bind_listener(io.get_executor(), "127.0.0.1", options.internal_port, ec);
  if (!listener) {
    print_line("Internal server failed to bind on 127.0.0.1:" +
               std::to_string(options.internal_port) + ": " + ec.message());
    return 1;
  }
  print_line("Starting Pontoon backend");
  print_line("Internal API: 127.0.0.1:" + std::to_string(options.internal_port));
  print_line("Data directory: " + options.data_dir);
  print_line("Browser server (LAN) is managed by the internal API via /internal/start");
  if (data_dir_problem) {
    print_line("Data directory '" + options.data_dir + "' cannot be used: " + *data_dir_problem +
               "; nothing will be saved");
  }

  asio::co_spawn(io,
                 shutdown_watcher(std::make_unique<asio::signal_set>(io, SIGINT, SIGTERM), state),
                 asio::detached);
  asio::co_spawn(io, return_memory_when_idle(blocking_pool.get_executor()), asio::detached);
  auto internal_limits =
      std::make_shared<const http::ServerLimits>(http::internal_limits_from_environment());
  asio::co_spawn(io,
                 http::serve(std::move(*listener), router, connection_executors, internal_limits),
                 [&io, &io_threads, state](std::exception_ptr failure) {
                   std::string error = "unknown error";
                   try {
                     if (failure) std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     error = e.what();
                   }
                   print_line("Internal server error: " + error);
                   asio::co_spawn(io, state.server->shutdown_sharing(),
                                  [&io_threads](std::exception_ptr) { io_threads.stop(); });
                 });

  io_threads.run();
  return 0;
}
