// How cheaply can a server send a file as HTTP/1.1 chunks of at most 4096 data bytes?
//
// A tiny HTTP server (one thread per connection) that answers GET /MODE/NAME with the file NAME
// of its folder, sent chunked with 4096-byte chunks in one of these ways:
//   copy    preadv about 1 MiB into chunk slots, then one send (what a plain server does)
//   mmap    map the file and sendmsg iovecs [header][4096 bytes of the mapping][CRLF]..., 340
//           chunks a call: the kernel copies once, from the page cache into the socket
//   splice  vmsplice each chunk header and splice each 4096 bytes of the file into a pipe, then
//           splice the pipe into the socket: no copy at all, two syscalls a chunk
//   vmsplice  map the file and vmsplice iovecs [header][4096 bytes of the mapping]... into a
//           pipe (the pipe then holds references to the page-cache pages themselves), then
//           splice the pipe into the socket: no copy, two syscalls per ~128 chunks
//   plain   sendfile with a Content-Length, no chunks (what nginx with sendfile does)
// bench/experiments/run builds it, downloads a file with curl in each way and reports the
// server's CPU seconds per GiB from /proc. Usage: chunked_send PORT FOLDER
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 4096;
std::string folder;

bool send_all(int s, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string chunk_header(size_t n) {
  char b[16];
  int k = std::snprintf(b, sizeof b, "%zx\r\n", n);
  return std::string(b, static_cast<size_t>(k));
}

bool send_copy(int s, int fd, off_t size) {
  constexpr size_t kSlots = 256;
  constexpr size_t kSlot = 6 + kChunk + 2;
  std::vector<char> buf(kSlots * kSlot);
  std::vector<iovec> areas(kSlots);
  for (size_t i = 0; i < kSlots; ++i) {
    char* slot = buf.data() + i * kSlot;
    std::memcpy(slot, "1000\r\n", 6);
    std::memcpy(slot + 6 + kChunk, "\r\n", 2);
    areas[i] = {slot + 6, kChunk};
  }
  for (off_t off = 0; off < size;) {
    ssize_t n = ::preadv(fd, areas.data(), kSlots, off);
    if (n <= 0) return false;
    off += n;
    size_t full = static_cast<size_t>(n) / kChunk, rest = static_cast<size_t>(n) % kChunk;
    if (!send_all(s, buf.data(), full * kSlot)) return false;
    if (rest) {
      std::string tail = chunk_header(rest);
      tail.append(buf.data() + full * kSlot + 6, rest);
      tail += "\r\n";
      if (!send_all(s, tail.data(), tail.size())) return false;
    }
  }
  return true;
}

bool send_mmap(int s, int fd, off_t size) {
  if (size == 0) return true;
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  ::madvise(map, static_cast<size_t>(size), MADV_SEQUENTIAL);
  const char* data = static_cast<const char*>(map);
  static const char kFull[] = "1000\r\n";
  static const char kCrlf[] = "\r\n";
  constexpr size_t kPerCall = 340;  // 3 iovecs a chunk, IOV_MAX 1024
  std::vector<iovec> iov(kPerCall * 3);
  std::string last;
  bool ok = true;
  for (off_t off = 0; off < size && ok;) {
    size_t k = 0, bytes = 0;
    while (k / 3 < kPerCall && off < size) {
      size_t n = static_cast<size_t>(std::min<off_t>(kChunk, size - off));
      if (n == kChunk) {
        iov[k++] = {const_cast<char*>(kFull), 6};
      } else {
        last = chunk_header(n);
        iov[k++] = {last.data(), last.size()};
      }
      iov[k++] = {const_cast<char*>(data + off), n};
      iov[k++] = {const_cast<char*>(kCrlf), 2};
      bytes += iov[k - 3].iov_len + n + 2;
      off += static_cast<off_t>(n);
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    size_t sent = 0;
    while (sent < bytes) {
      ssize_t w = ::sendmsg(s, &msg, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      sent += static_cast<size_t>(w);
      size_t skip = static_cast<size_t>(w);
      while (skip > 0 && msg.msg_iovlen > 0) {
        if (skip >= msg.msg_iov->iov_len) {
          skip -= msg.msg_iov->iov_len;
          ++msg.msg_iov;
          --msg.msg_iovlen;
        } else {
          msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + skip;
          msg.msg_iov->iov_len -= skip;
          skip = 0;
        }
      }
    }
  }
  ::munmap(map, static_cast<size_t>(size));
  return ok;
}

bool drain_pipe(int p0, int s, size_t& in_pipe) {
  while (in_pipe > 0) {
    ssize_t w = ::splice(p0, nullptr, s, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    in_pipe -= static_cast<size_t>(w);
  }
  return true;
}

bool send_splice(int s, int fd, off_t size) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  const int slots = ::fcntl(p[1], F_GETPIPE_SZ) / 4096;
  // Headers live in a page of their own that the pipe references (vmsplice, no gift).
  alignas(4096) static const char headers[4096] = "\r\n1000\r\n";  // CRLF + next header
  bool ok = true;
  size_t in_pipe = 0;
  int used = 0;
  bool first = true;
  for (off_t off = 0; off < size && ok;) {
    size_t n = static_cast<size_t>(std::min<off_t>(kChunk, size - off));
    std::string odd;
    iovec h;
    if (n == kChunk) {
      h = first ? iovec{const_cast<char*>(headers) + 2, 6} : iovec{const_cast<char*>(headers), 8};
    } else {
      odd = (first ? "" : "\r\n") + chunk_header(n);
      h = {odd.data(), odd.size()};
    }
    if (used + 2 > slots) {
      ok = drain_pipe(p[0], s, in_pipe);
      used = 0;
    }
    // The odd last header lives on the stack: write() copies it into the pipe.
    ssize_t w = odd.empty() ? ::vmsplice(p[1], &h, 1, 0) : ::write(p[1], h.iov_base, h.iov_len);
    if (w != static_cast<ssize_t>(h.iov_len)) return false;
    in_pipe += h.iov_len;
    loff_t at = off;
    size_t moved = 0;
    while (moved < n) {
      ssize_t r = ::splice(fd, &at, p[1], nullptr, n - moved, SPLICE_F_MOVE);
      if (r <= 0) return false;
      moved += static_cast<size_t>(r);
    }
    in_pipe += n;
    used += 2;
    off += static_cast<off_t>(n);
    first = false;
  }
  if (ok) ok = drain_pipe(p[0], s, in_pipe);
  ::close(p[0]);
  ::close(p[1]);
  return ok && send_all(s, "\r\n", 2);
}

bool send_vmsplice(int s, int fd, off_t size) {
  if (size == 0) return true;
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  ::madvise(map, static_cast<size_t>(size), MADV_SEQUENTIAL);
  const char* data = static_cast<const char*>(map);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::munmap(map, static_cast<size_t>(size));
    return false;
  }
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  const size_t slots = static_cast<size_t>(::fcntl(p[1], F_GETPIPE_SZ)) / 4096;
  alignas(4096) static const char headers[4096] = "\r\n1000\r\n";
  std::vector<iovec> iov(slots);
  std::string odd;
  bool ok = true, first = true;
  for (off_t off = 0; off < size && ok;) {
    size_t k = 0, bytes = 0;
    while (k + 2 <= slots && off < size) {
      size_t n = static_cast<size_t>(std::min<off_t>(kChunk, size - off));
      if (n == kChunk) {
        iov[k++] =
            first ? iovec{const_cast<char*>(headers) + 2, 6} : iovec{const_cast<char*>(headers), 8};
      } else {
        odd = (first ? "" : "\r\n") + chunk_header(n);
        iov[k++] = {odd.data(), odd.size()};
      }
      iov[k++] = {const_cast<char*>(data + off), n};
      bytes += iov[k - 2].iov_len + n;
      off += static_cast<off_t>(n);
      first = false;
    }
    // The odd header is on the heap and lives until the pipe is drained below.
    size_t done = 0;
    iovec* at = iov.data();
    size_t left_iov = k;
    while (done < bytes && ok) {
      ssize_t w = ::vmsplice(p[1], at, left_iov, 0);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(w);
      size_t skip = static_cast<size_t>(w);
      while (skip > 0 && left_iov > 0) {
        if (skip >= at->iov_len) {
          skip -= at->iov_len;
          ++at;
          --left_iov;
        } else {
          at->iov_base = static_cast<char*>(at->iov_base) + skip;
          at->iov_len -= skip;
          skip = 0;
        }
      }
      size_t in_pipe = static_cast<size_t>(w);
      ok = drain_pipe(p[0], s, in_pipe);
    }
  }
  ::close(p[0]);
  ::close(p[1]);
  ::munmap(map, static_cast<size_t>(size));
  return ok && send_all(s, "\r\n", 2);
}

bool send_plain(int s, int fd, off_t size) {
  off_t off = 0;
  while (off < size) {
    ssize_t w = ::sendfile(s, fd, &off, static_cast<size_t>(size - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
  }
  return true;
}

void serve(int s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req;
  char b[8192];
  for (;;) {
    size_t end;
    while ((end = req.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(s, b, sizeof b, 0);
      if (n <= 0) {
        ::close(s);
        return;
      }
      req.append(b, static_cast<size_t>(n));
    }
    std::string line = req.substr(0, req.find("\r\n"));
    req.erase(0, end + 4);
    // GET /MODE/NAME HTTP/1.1
    size_t a = line.find(' ') + 2, c = line.find('/', a), d = line.find(' ', c);
    std::string mode = line.substr(a, c - a), name = line.substr(c + 1, d - c - 1);
    int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || name.find('/') != std::string::npos) {
      send_all(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 45);
      if (fd >= 0) ::close(fd);
      continue;
    }
    bool ok;
    if (mode == "plain") {
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
          std::to_string(st.st_size) + "\r\n\r\n";
      ok = send_all(s, head.data(), head.size()) && send_plain(s, fd, st.st_size);
    } else {
      static const char head[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
      ok = send_all(s, head, sizeof head - 1);
      if (ok) {
        if (mode == "mmap")
          ok = send_mmap(s, fd, st.st_size);
        else if (mode == "splice")
          ok = send_splice(s, fd, st.st_size);
        else if (mode == "vmsplice")
          ok = send_vmsplice(s, fd, st.st_size);
        else
          ok = send_copy(s, fd, st.st_size);
      }
      ok = ok && send_all(s, "0\r\n\r\n", 5);
    }
    ::close(fd);
    if (!ok) break;
  }
  ::close(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chunked_send PORT FOLDER\n");
    return 2;
  }
  folder = argv[2];
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 128) != 0) {
    std::perror("bind");
    return 1;
  }
  for (;;) {
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    std::thread(serve, s).detach();
  }
}
