// GET /api/files and GET /api/files/{*filepath}: the listing and download of the shared
// folder, or of the files the controller offered, for approved browsers.
#pragma once

#include <boost/asio/awaitable.hpp>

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

}  // namespace pontoon
