// POST /api/upload: an approved browser streams multipart/form-data files into the upload
// directory, each under a cleaned name that no existing file holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "file_names.hpp"
#include "http/exchange.hpp"
#include "server.hpp"

namespace pontoon {

// Stores every part named "file" of the request body, logging and announcing each stored file.
boost::asio::awaitable<void> upload_files(AppState state, http::Exchange& exchange);

// Keeps letters and digits (Unicode alphabetic, Nd, Nl, No) and ". _ -" and blank, then the
// first 200 of what remains (counted in scalar values). Ill-formed UTF-8 is dropped.
std::string sanitize_file_name(std::string_view name);

struct UploadCandidate {
  std::filesystem::path path;
  std::string name;
  unsigned counter = 0;
};

// The first alternative of `cleaned`, from the `first`-th on, under which nothing exists in
// `dir` (following symbolic links).
UploadCandidate unique_upload_path(const std::filesystem::path& dir, std::string_view cleaned,
                                   unsigned first = 0);

// An errno as "Permission denied (os error 13)".
std::string os_error_text(int error);

// Creates something under the first free alternative of `cleaned` in `dir` (made with its
// parents first). `create_exclusively` must fail with EEXIST when the candidate exists: two
// uploads of one name can both find the same alternative free, and the one that loses moves on
// to the next alternative instead of overwriting the other's file. Returns the name taken, or
// the errno of the first other failure.
std::variant<std::string, int> claim_upload_name(
    const std::filesystem::path& dir, std::string_view cleaned,
    const std::function<int(const std::filesystem::path&)>& create_exclusively);

}  // namespace pontoon
