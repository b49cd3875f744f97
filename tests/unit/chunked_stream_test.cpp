// The chunked body stream: bytes and file ranges framed as chunks of at most 4096 bytes.

#include "http/chunked_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/file_descriptor.hpp"

namespace pontoon::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Steps through the alphabet by 7, which shares no factor with 26, so all letters occur before the
// sequence a, h, o, v, c repeats. A shifted or lost byte therefore shows up in the comparison.
std::string pattern(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// The body inside chunked framing (no last chunk expected); every chunk must be 1 to 4096
// bytes.
std::string unchunk(std::string_view wire) {
  std::string body;
  while (!wire.empty()) {
    const auto line_end = wire.find("\r\n");
    // The size line is hexadecimal. Text that is no number makes stoul throw, which fails the
    // test, and a last chunk of size 0 is reported by the check below.
    const std::size_t size = std::stoul(std::string(wire.substr(0, line_end)), nullptr, 16);
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, 4096u);
    body += wire.substr(line_end + 2, size);
    EXPECT_EQ(wire.substr(line_end + 2 + size, 2), "\r\n");
    // Drops the size line, the data and both line ends. For "4\r\nhead\r\n" that is 1 + 2 + 4 + 2
    // = 9 bytes, which leaves the view empty and ends the loop.
    wire.remove_prefix(line_end + 2 + size + 2);
  }
  return body;
}

class ChunkedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/chunked-stream-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    // 12388 bytes, three full chunks and a short one, so the range of 9000 bytes from offset 10
    // lies well inside the file.
    data_ = pattern(3 * 4096 + 100);
    ASSERT_EQ(::write(fd, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
    file_ = sys::FileDescriptor(fd);
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  // Runs `body` with a stream whose writes land in wire_ (or fail with `failure`).
  template <class Body>
  void run(Body body, error_code failure = {}) {
    // Stands in for the connection. It reports its outcome through ec, and on failure it records
    // nothing, so wire_ holds just what the peer would have received.
    ChunkWriter write = [this, failure](std::span<const char> bytes,
                                        error_code& ec) -> asio::awaitable<void> {
      ec = failure;
      if (!failure) wire_.append(bytes.data(), bytes.size());
      co_return;
    };
    // The closure must be a named local: the coroutine reaches write and body through it, and a
    // temporary would be gone before io_.run() resumes the coroutine.
    auto task = [&]() -> asio::awaitable<void> {
      ChunkedStream stream(write, pool_.get_executor());
      co_await body(stream);
    };
    auto done = asio::co_spawn(io_, task(), asio::use_future);
    // An io_context that has run out of work stays stopped until it is restarted, so a test can
    // call this helper once.
    io_.run();
    // Passes on what the body threw; the test of the short file depends on it.
    done.get();
  }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::string path_;
  std::string data_;
  sys::FileDescriptor file_;
  std::string wire_;
};

TEST_F(ChunkedStreamTest, BytesAndFileRangesBecomeOneBodyOfSmallChunks) {
  std::uint64_t written = 0;
  std::vector<std::uint64_t> sent;
  run([&](ChunkedStream& stream) -> asio::awaitable<void> {
    stream.set_on_sent([&](std::uint64_t n) { sent.push_back(n); });
    EXPECT_TRUE(co_await stream.write("head"));
    const FileRange range{.fd = file_.get(), .offset = 10, .length = 9000, .on_sent = nullptr};
    EXPECT_TRUE(co_await stream.write_file(range));
    EXPECT_TRUE(co_await stream.write(std::string(3 * 1024 * 1024, 'x')));
    // Sends what is left below a full write. Without it the tail of the body would be absent from
    // wire_ and from the reports.
    EXPECT_TRUE(co_await stream.flush());
    written = stream.written();
  });
  EXPECT_EQ(unchunk(wire_), "head" + data_.substr(10, 9000) + std::string(3 * 1024 * 1024, 'x'));
  EXPECT_EQ(written, 4u + 9000u + 3 * 1024 * 1024);
  // Each write to the peer is reported with the body bytes it carried: three full frames, then
  // the rest.
  constexpr std::uint64_t kFrames = kChunksPerWrite * ChunkedFrames::kChunkData;
  // The total is 4 + 9000 + 3145728 = 3154732 body bytes. The reports leave out the framing and
  // ignore the borders between the three write calls.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{kFrames, kFrames, kFrames, written - 3 * kFrames}));
}

// The range asks for 12389 bytes of a file of 12388. The shortfall comes as an exception and not
// as a false result, which keeps it apart from a failed write to the peer.
TEST_F(ChunkedStreamTest, AFileShorterThanItsRangeThrows) {
  EXPECT_THROW(
      run([&](ChunkedStream& stream) -> asio::awaitable<void> {
        const FileRange range{
            .fd = file_.get(), .offset = 0, .length = data_.size() + 1, .on_sent = nullptr};
        co_await stream.write_file(range);
      }),
      std::runtime_error);
}

TEST_F(ChunkedStreamTest, AFailedWriteEndsTheStream) {
  run(
      [&](ChunkedStream& stream) -> asio::awaitable<void> {
        // Succeeds although the peer is gone, because eight bytes stay in the buffer. The error
        // becomes visible only at the flush.
        EXPECT_TRUE(co_await stream.write("buffered"));
        EXPECT_FALSE(co_await stream.flush());
      },
      asio::error::broken_pipe);
  EXPECT_EQ(wire_, "");
}

}  // namespace
}  // namespace pontoon::http
