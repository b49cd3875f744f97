// GET /api/archive: a folder below shared_dir (query "path", as for the listing), or all
// offered files, as one ZIP streamed while it is written. Nothing of the archive is built in
// memory or on disk beyond one send buffer and the central directory's entries.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"
#include "server.hpp"

namespace pontoon {

// The tree is walked and the files are opened on `blocking_pool`; file data is read as
// downloads read it.
boost::asio::awaitable<void> download_archive(AppState state,
                                              boost::asio::any_io_executor blocking_pool,
                                              http::Exchange& exchange);

}  // namespace pontoon
