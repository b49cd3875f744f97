// POST /api/upload: an approved browser streams multipart/form-data files into the upload
// directory, each under a cleaned name that no existing file holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "server.hpp"

namespace pontoon {

// Stores every part named "file" of the request body, logging and announcing each stored file.
// Files are created (folder, free name, exclusive open) on `blocking_pool`.
boost::asio::awaitable<void> upload_files(AppState state,
                                          boost::asio::any_io_executor blocking_pool,
                                          http::Exchange& exchange);

// Keeps letters and digits (Unicode alphabetic, Nd, Nl, No) and ". _ -" and blank, then the
// first 200 of what remains (counted in scalar values). Ill-formed UTF-8 is dropped.
std::string sanitize_file_name(std::string_view name);

// The counter-th alternative of a cleaned name: 0 gives the name itself, 1 gives a_1.txt for
// a.txt (README_1, .bashrc_1, archive.tar_1.gz).
std::string numbered_name(std::string_view cleaned, unsigned counter);

struct UploadCandidate {
  std::filesystem::path path;
  std::string name;
  unsigned counter = 0;
};

// The first alternative of `cleaned`, from the `first`-th on, under which nothing exists in
// `dir` (following symbolic links).
UploadCandidate unique_upload_path(const std::filesystem::path& dir, std::string_view cleaned,
                                   unsigned first = 0);

}  // namespace pontoon
