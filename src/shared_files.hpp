// GET /api/files and GET /api/files/{*filepath}: the listing and download of the shared
// folder, or of the files the controller offered, for approved browsers.
#pragma once

#include <dirent.h>
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "server.hpp"

namespace pontoon {

// The entries of one folder below shared_dir (query "path"), or the offered files.
boost::asio::awaitable<http::Response> list_files(AppState state, const http::Request& request);

// Streams one file: an offered one by its display name, else one below shared_dir.
boost::asio::awaitable<void> download_file(AppState state, http::Exchange& exchange);

// Where a folder named by the listing's `path` leads: outside shared_dir (lexically, or through
// a link on the way), or to the real path of an existing folder, or to nothing.
struct FolderTarget {
  bool outside = false;
  std::string normalized;                // shared_dir joined with path, normalised
  std::optional<std::string> real_path;  // set for an existing folder inside shared_dir
};
FolderTarget resolve_folder(const std::string& shared_dir, const std::string& path);

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Entry names of a directory by raw bytes, "." and ".." left out; a read failure ends the list
// early.
std::vector<std::string> sorted_entry_names(DIR* dir);

// Content-Disposition of a download named `name`: quotes and control characters cannot appear
// inside the quoted name and become "_".
std::string attachment_disposition(std::string_view name);

// 256 chunks: about 1 MiB of file data per read and per socket write.
inline constexpr std::size_t kChunksPerWrite = 256;

// A buffer laid out as consecutive HTTP chunks of kChunkData bytes, each data area a slot of a
// vectored read. After the read, frame() turns the filled areas into wire bytes in place: the
// chunk headers and line ends are already there, so framing copies no file data (apart from a
// short last chunk, which moves up to its shorter header).
class ChunkedFrames {
 public:
  static constexpr std::size_t kChunkData = 4096;

  explicit ChunkedFrames(std::size_t chunk_count);

  // The data areas, in order, for preadv(2).
  std::span<const iovec> data_areas() const { return areas_; }
  std::size_t capacity() const { return areas_.size() * kChunkData; }

  // The chunks holding the first `filled` bytes of the data areas (filled <= capacity()), as
  // one contiguous span that stays valid until the next call.
  std::span<const char> frame(std::size_t filled);

 private:
  std::vector<char> buffer_;
  std::vector<iovec> areas_;
  std::optional<std::size_t> reshaped_;  // slot whose header a short chunk replaced
};

}  // namespace pontoon
