// The same chunked download as chunked_send.cpp, served the way the backend serves it: Asio
// coroutines on an io_context run by one thread per CPU, non-blocking sockets. GET /MODE/NAME:
//   capped    preadv ~1 MiB of 4096-byte chunks, asio::async_write (transfer_all: the write is
//             cut into 64 KiB sendmsg calls, each its own reactor operation)
//   uncapped  the same with a completion condition that lets one sendmsg take the whole frame
//   mmap      the file mapped; async_write of iovecs [header][4096 of the mapping][CRLF]...,
//             uncapped: the kernel copies once, page cache to socket
// On PORT + 1 the same modes are served by one io_context per thread (concurrency hint 1), each
// connection staying on the context that accepted it: no hand-over between threads.
// Usage: asio_send PORT FOLDER THREADS
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kSlots = 256;
// Six bytes for "1000\r\n" (4096 in hex), the data, then CRLF: 4104 bytes. Full slots lying back
// to back are therefore already valid chunked output.
constexpr std::size_t kSlot = 6 + kChunk + 2;
std::string folder;
// Errors come back as the first tuple element instead of being thrown out of co_await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Uncapped {
  // A return of 0 ends the write; any other value is the upper limit for the next send. Half the
  // maximum is far above any buffer used here.
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max() / 2;
  }
};

std::string chunk_header(std::size_t n) {
  // Both callers pass less than kChunk, so the longest result is "fff\r\n", well within 16 bytes.
  char b[16];
  int k = std::snprintf(b, sizeof b, "%zx\r\n", n);
  return std::string(b, static_cast<std::size_t>(k));
}

// The parameters are references held across the suspension, so callers must co_await the call in
// the same expression: that keeps a temporary buffer object alive until the write ends.
template <typename Buffers>
awaitable<bool> write(tcp::socket& s, const Buffers& b, bool capped) {
  if (capped) {
    auto [ec, n] = co_await asio::async_write(s, b, kTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await asio::async_write(s, b, Uncapped{}, kTuple);
  co_return !ec;
}

awaitable<bool> send_copy(tcp::socket& s, int fd, off_t size, bool capped) {
  std::vector<char> buf(kSlots * kSlot);
  std::vector<iovec> areas(kSlots);
  // The framing is written once. preadv only fills the data areas between, so headers and CRLFs
  // stay valid for every later round.
  for (std::size_t i = 0; i < kSlots; ++i) {
    char* slot = buf.data() + i * kSlot;
    std::memcpy(slot, "1000\r\n", 6);
    std::memcpy(slot + 6 + kChunk, "\r\n", 2);
    areas[i] = {slot + 6, kChunk};
  }
  for (off_t off = 0; off < size;) {
    // Zero means the file ended before the size fstat gave; failing here also keeps the loop from
    // spinning.
    ssize_t n = ::preadv(fd, areas.data(), kSlots, off);
    if (n <= 0) co_return false;
    off += n;
    // A read of 10000 bytes gives full = 2 and rest = 1808, so two slots go out as they are and a
    // third chunk is headed "710".
    std::size_t full = static_cast<std::size_t>(n) / kChunk,
                rest = static_cast<std::size_t>(n) % kChunk;
    if (!co_await write(s, asio::buffer(buf.data(), full * kSlot), capped)) co_return false;
    // The partly filled slot still says "1000", so its data is copied behind a header with the
    // true length. A short read in mid-file just yields a smaller chunk, and the next round goes
    // on from off.
    if (rest) {
      std::string tail = chunk_header(rest);
      tail.append(buf.data() + full * kSlot + 6, rest);
      tail += "\r\n";
      if (!co_await write(s, asio::buffer(tail), capped)) co_return false;
    }
  }
  co_return true;
}

awaitable<bool> send_mmap(tcp::socket& s, int fd, off_t size) {
  // mmap rejects a length of zero; an empty body needs only the final chunk that serve sends.
  if (size == 0) co_return true;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) co_return false;
  ::madvise(map, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  const char* data = static_cast<const char*>(map);
  static const char kFull[] = "1000\r\n";
  static const char kCrlf[] = "\r\n";
  constexpr std::size_t kPerCall = 340;
  std::vector<asio::const_buffer> iov;
  iov.reserve(kPerCall * 3);
  // Declared outside the loop because iov points into it until the write completes. Only the
  // file's final chunk can be short, so one string is enough.
  std::string last;
  bool ok = true;
  for (off_t off = 0; off < size && ok;) {
    iov.clear();
    // Each chunk adds exactly three buffers, so size / 3 counts chunks.
    while (iov.size() / 3 < kPerCall && off < size) {
      std::size_t n = static_cast<std::size_t>(std::min<off_t>(kChunk, size - off));
      if (n == kChunk) {
        iov.emplace_back(kFull, 6);
      } else {
        last = chunk_header(n);
        iov.emplace_back(last.data(), last.size());
      }
      iov.emplace_back(data + off, n);
      iov.emplace_back(kCrlf, 2);
      off += static_cast<off_t>(n);
    }
    // A failed write ends the loop through ok rather than returning, so the mapping is still
    // released below.
    ok = co_await write(s, iov, false);
  }
  ::munmap(map, static_cast<std::size_t>(size));
  co_return ok;
}

// The coroutine owns the socket, so each co_return closes the connection.
awaitable<void> serve(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  std::string req;
  char b[8192];
  for (;;) {
    std::size_t end;
    while ((end = req.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kTuple);
      if (ec) co_return;
      req.append(b, n);
    }
    std::string line = req.substr(0, req.find("\r\n"));
    // Bytes after the blank line belong to the next request and stay in req for the next pass.
    req.erase(0, end + 4);
    // For "GET /mmap/a.bin HTTP/1.1", a = 5, c = 9 and d = 15, giving mode "mmap" and name
    // "a.bin".
    std::size_t a = line.find(' ') + 2, c = line.find('/', a), d = line.find(' ', c);
    std::string mode = line.substr(a, c - a), name = line.substr(c + 1, d - c - 1);
    int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || name.find('/') != std::string::npos) {
      static const char nf[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      co_await write(s, asio::buffer(nf, sizeof nf - 1), false);
      if (fd >= 0) ::close(fd);
      continue;
    }
    static const char head[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = co_await write(s, asio::buffer(head, sizeof head - 1), false);
    if (ok) {
      if (mode == "mmap")
        ok = co_await send_mmap(s, fd, st.st_size);
      else
        ok = co_await send_copy(s, fd, st.st_size, mode == "capped");
    }
    // The terminating chunk is sent only after a complete body, so a client can tell a truncated
    // download from a finished one.
    ok = ok && co_await write(s, asio::buffer("0\r\n\r\n", 5), false);
    ::close(fd);
    if (!ok) co_return;
  }
}

awaitable<void> listen(tcp::acceptor& acceptor, asio::io_context& ctx) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(ctx, kTuple);
    if (ec) continue;
    asio::co_spawn(ctx, serve(std::move(s)), asio::detached);
  }
}

// Round robin over the per-thread contexts.
awaitable<void> listen_spread(tcp::acceptor& acceptor,
                              std::vector<std::unique_ptr<asio::io_context>>& ctxs) {
  for (std::size_t next = 0;; ++next) {
    asio::io_context& ctx = *ctxs[next % ctxs.size()];
    // The accept completes on the acceptor's context, but the new socket is bound to ctx, where
    // serve is then spawned too.
    auto [ec, s] = co_await acceptor.async_accept(ctx, kTuple);
    if (ec) continue;
    asio::co_spawn(ctx, serve(std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: asio_send PORT FOLDER THREADS\n");
    return 2;
  }
  folder = argv[2];
  const int port = std::atoi(argv[1]);
  const int threads = std::atoi(argv[3]);
  asio::io_context multi(threads);
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  // Hint 1 promises that a single thread runs each context. THREADS must be at least 1, since
  // ctxs[0] carries the second acceptor.
  for (int i = 0; i < threads; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor a(multi, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  tcp::acceptor b(*ctxs[0],
                  {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port + 1)});
  asio::co_spawn(multi, listen(a, multi), asio::detached);
  asio::co_spawn(*ctxs[0], listen_spread(b, ctxs), asio::detached);
  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : ctxs) {
    // Contexts other than the first have no work until a connection is assigned to them; without a
    // guard their run() would return at once.
    guards.emplace_back(c->get_executor());
    pool.emplace_back([&c] { c->run(); });
  }
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { multi.run(); });
  for (auto& t : pool) t.join();
}
