// GET /api/files and GET /api/files/{*filepath}: the listing and download of the shared
// folder, or of the files the controller offered, for approved browsers.
#pragma once

#include <dirent.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "server.hpp"

namespace pontoon {

// The entries of one folder below shared_dir (query "path"), or the offered files.
// Paths, folders and file data are read on `blocking_pool`.
boost::asio::awaitable<http::Response> list_files(AppState state,
                                                  boost::asio::any_io_executor blocking_pool,
                                                  const http::Request& request);

// Streams one file: an offered one by its display name, else one below shared_dir.
boost::asio::awaitable<void> download_file(AppState state,
                                           boost::asio::any_io_executor blocking_pool,
                                           http::Exchange& exchange);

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

}  // namespace pontoon
