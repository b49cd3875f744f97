#include "upload.hpp"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "file_appender.hpp"
#include "http/multipart.hpp"
#include "lan_errors.hpp"
#include "sys/file_descriptor.hpp"
#include "text/utf8.hpp"
#include "tus_headers.hpp"

namespace pontoon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using http::MultipartEvent;
using http::Response;

namespace {

constexpr std::size_t kMaxNameLength = 200;
// The body is read in pieces of up to this size; each file write is as large as the data of the
// part that one read delivered.
constexpr std::size_t kBodyPiece = 1024 * 1024;

bool is_kept_character(UChar32 c) {
  if (c == '.' || c == '_' || c == '-' || c == ' ') return true;
  if (u_isUAlphabetic(c)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// A file being received. It is removed again unless complete() is called, so a failed read or
// write, or a request abandoned half-way, leaves nothing behind.
class PartialFile {
 public:
  PartialFile(sys::FileDescriptor fd, fs::path path)
      : fd_(std::move(fd)), path_(std::move(path)), appender_(fd_.get(), 0) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!fd_.valid()) return;
    (void)fd_.close();
    ::unlink(path_.c_str());
  }

  // `still_to_come` bounds how many bytes of the file may follow (nothing when unknown).
  bool write(std::string_view bytes, std::optional<std::uint64_t> still_to_come) {
    return appender_.write(bytes, still_to_come);
  }

  // Keeps the file, giving back the space reserved beyond its end. A failure of the final
  // close is not the upload's failure.
  void complete() {
    appender_.release_reserve();
    (void)fd_.close();
  }

 private:
  sys::FileDescriptor fd_;
  fs::path path_;
  FileAppender appender_;
};

struct CreatedFile {
  std::unique_ptr<PartialFile> file;
  std::string name;
};

// Creates the file exclusively under the first free alternative of `cleaned`. Returns errno on
// failure.
std::variant<CreatedFile, int> create_upload_file(const fs::path& dir, std::string_view cleaned) {
  sys::FileDescriptor fd;
  fs::path path;
  auto claimed = claim_upload_name(dir, cleaned, [&](const fs::path& candidate) {
    fd = sys::FileDescriptor(
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    path = candidate;
    return fd.valid() ? 0 : errno;
  });
  if (const int* error = std::get_if<int>(&claimed)) return *error;
  return CreatedFile{std::make_unique<PartialFile>(std::move(fd), std::move(path)),
                     std::move(std::get<std::string>(claimed))};
}

std::string join_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// One upload request after its checks have passed: reads the body in large pieces, feeds the
// parser, and stores the parts named "file" one after the other.
class UploadRun {
 public:
  UploadRun(AppState state, http::Exchange& exchange, std::string token, fs::path upload_dir,
            const std::string& boundary)
      : state_(std::move(state)),
        exchange_(exchange),
        token_(std::move(token)),
        upload_dir_(std::move(upload_dir)),
        parser_(boundary),
        buffer_(std::make_unique_for_overwrite<char[]>(kBodyPiece)),
        body_unread_(parse_upload_number(exchange.request().header("content-length"))),
        meter_(state_.server->progress(), TransferDirection::upload, body_unread_) {}

  awaitable<Response> run() {
    bool file_seen = false;
    while (true) {
      switch (co_await next_event()) {
        case MultipartEvent::part_begin:
          if (!is_file_part()) break;  // its data and end are read past below
          file_seen = true;
          if (auto failure = co_await store_part()) co_return std::move(*failure);
          break;
        case MultipartEvent::body_end:
          if (!file_seen) co_return lan_error::no_files();
          meter_.finish(true);
          co_return http::json_response({{"message", "Uploaded: " + join_names(stored_)}});
        case MultipartEvent::error:
          co_return lan_error::invalid_form_data();
        default:
          break;
      }
    }
  }

 private:
  bool is_file_part() const {
    const auto& disposition = parser_.part().disposition;
    return disposition && disposition->name == "file";
  }

  // The next parser event, reading more of the body whenever the parser has used up its
  // input. A failed read is reported as an error event.
  awaitable<MultipartEvent> next_event() {
    while (true) {
      const MultipartEvent event = parser_.next();
      if (event != MultipartEvent::need_input) co_return event;
      if (read_failed_) co_return MultipartEvent::error;
      if (body_ended_) {
        parser_.finish();
        continue;
      }
      co_await read_piece();
    }
  }

  // Feeds the parser whatever the next read delivers, so that each part is stored as soon as
  // its end has arrived.
  awaitable<void> read_piece() {
    boost::system::error_code ec;
    const std::size_t n = co_await exchange_.read_body_some({buffer_.get(), kBodyPiece}, ec);
    if (body_unread_) *body_unread_ -= std::min<std::uint64_t>(*body_unread_, n);
    if (ec) {
      read_failed_ = true;
    } else if (n == 0) {
      body_ended_ = true;
    } else {
      parser_.feed(std::string_view(buffer_.get(), n));
      if (meter_.wants_device()) meter_.set_device(co_await session_device(state_, token_));
      meter_.add(n);
    }
  }

  // Streams the current part into a new file; on success it is logged and announced. Returns
  // the response that ends the request when the part cannot be stored.
  awaitable<std::optional<Response>> store_part() {
    const auto& filename = parser_.part().disposition->filename;
    const std::string cleaned = sanitize_file_name(filename ? *filename : "unknown");
    auto created = create_upload_file(upload_dir_, cleaned);
    if (const int* error = std::get_if<int>(&created)) {
      co_return lan_error::write_failed(os_error_text(*error));
    }
    auto& [file, name] = std::get<CreatedFile>(created);
    meter_.set_filename(name);
    std::uint64_t size = 0;
    while (true) {
      const MultipartEvent event = co_await next_event();
      if (event == MultipartEvent::part_end) break;
      if (event != MultipartEvent::part_data ||
          !file->write(parser_.data(), data_still_to_come())) {
        co_return lan_error::upload_interrupted();
      }
      size += parser_.data().size();
    }
    file->complete();
    co_await state_.server->record_session_upload(name, size, token_);
    stored_.push_back(std::move(name));
    co_return std::nullopt;
  }

  // At most how many bytes of part data can follow the part data just delivered: what is
  // left of the body, and what the parser still holds of the last piece read.
  std::optional<std::uint64_t> data_still_to_come() const {
    if (!body_unread_) return std::nullopt;
    return *body_unread_ + kBodyPiece;
  }

  AppState state_;
  http::Exchange& exchange_;
  std::string token_;
  fs::path upload_dir_;
  http::MultipartParser parser_;
  // Not cleared first: a small body touches only the pages it fills.
  std::unique_ptr<char[]> buffer_;
  bool read_failed_ = false;
  bool body_ended_ = false;
  std::optional<std::uint64_t> body_unread_;
  std::vector<std::string> stored_;
  // Counts the whole request body (the files and their form framing).
  TransferMeter meter_;
};

awaitable<Response> checked_upload(AppState state, http::Exchange& exchange) {
  const http::Request& request = exchange.request();
  const auto content_type = request.header("content-type");
  const auto boundary = content_type ? http::multipart_boundary(*content_type) : std::nullopt;
  if (!boundary) {
    co_return lan_error::invalid_boundary();
  }
  const bool csrf_passed = check_csrf(request);
  CheckedUpload checked = co_await validate_upload_session(state, request, csrf_passed);
  if (!checked.token) co_return lan_error::unauthorized();
  if (!csrf_passed) co_return lan_error::csrf_failed();
  UploadRun upload(std::move(state), exchange, std::move(*checked.token),
                   std::move(checked.config->upload_dir), *boundary);
  co_return co_await upload.run();
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string cleaned;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < kMaxNameLength;) {
    const text::Utf8Step step = text::decode_utf8(name, i);
    const std::size_t start = std::exchange(i, i + step.length);
    if (!step.valid || !is_kept_character(static_cast<UChar32>(step.code_point))) continue;
    cleaned.append(name.substr(start, step.length));
    ++kept;
  }
  return cleaned;
}

UploadCandidate unique_upload_path(const fs::path& dir, std::string_view cleaned, unsigned first) {
  for (unsigned counter = first;; ++counter) {
    UploadCandidate candidate{
        .path = {}, .name = numbered_name(cleaned, counter), .counter = counter};
    candidate.path = dir / candidate.name;
    std::error_code ec;
    if (!fs::exists(candidate.path, ec)) return candidate;
  }
}

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

std::variant<std::string, int> claim_upload_name(
    const fs::path& dir, std::string_view cleaned,
    const std::function<int(const fs::path&)>& create_exclusively) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  unsigned first = 0;
  while (true) {
    UploadCandidate candidate = unique_upload_path(dir, cleaned, first);
    const int error = create_exclusively(candidate.path);
    if (error == 0) return std::move(candidate.name);
    if (error != EEXIST) return error;
    first = candidate.counter + 1;
  }
}

awaitable<void> upload_files(AppState state, http::Exchange& exchange) {
  co_await exchange.respond(co_await checked_upload(std::move(state), exchange));
}

}  // namespace pontoon
