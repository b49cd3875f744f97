/*
 * Answers the tus requests that create, query, extend and cancel uploads held in the server's
 * UploadRegistry. Every handler but OPTIONS passes admit() first. A PATCH claims its upload with
 * begin_write, streams the body through PatchRun into the staging file and closes the claim with
 * end_write, which tells whether the upload is complete. A complete one goes to complete_upload,
 * which places the file under its final name, drops the registry entry and records the upload.
 * Handlers hold a shared_ptr, so the upload object outlives its registry entry until they answer.
 */
#include "resumable_upload.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "lan_errors.hpp"
#include "sys/file_descriptor.hpp"
#include "tus_headers.hpp"
#include "upload.hpp"
#include "upload_folders.hpp"

namespace pontoon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using http::Exchange;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kTusVersion = "1.0.0";
constexpr std::string_view kUploadsPath = "/api/uploads/";
// The body of a PATCH is read and written in pieces of up to this size.
constexpr std::size_t kBodyPiece = 1024 * 1024;

// Refusals and successes alike go through here, so the answers built in this file carry the
// protocol version header.
Response tus_response(Response response) {
  response.set_header("Tus-Resumable", std::string(kTusVersion));
  return response;
}
Response tus_error(unsigned status, std::string message) {
  return tus_response(lan_error::json(status, std::move(message)));
}
Response tus_empty(unsigned status) {
  return tus_response(http::empty_response(status));
}
Response upload_not_found() {
  return tus_error(404, "Upload not found");
}

// Upload-Expires as an HTTP date: Wed, 25 Jun 2014 16:00:00 GMT.
std::string http_date(std::chrono::system_clock::time_point when) {
  // The names are spelled out here because strftime would take them from the current locale, while
  // an HTTP date is in English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The finished date has 29 characters, so 40 leaves room for it and the terminating zero.
  // tm_year counts from 1900: 114 becomes 2014.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// Bytes the file system of `dir` still has for an unprivileged writer.
std::optional<std::uint64_t> free_space(const fs::path& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000 bytes. The cast
  // comes first so that the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A path that cannot be examined counts as a different file system, which makes space_refusal look
// at both directories instead of skipping one.
bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The refusal for a length that the upload directory's file system (and the staging folder's,
// when it is another) cannot hold, before any byte is sent.
std::optional<Response> space_refusal(const fs::path& upload_dir, const fs::path& staging_dir,
                                      std::uint64_t length) {
  std::vector<fs::path> dirs{upload_dir};
  if (!same_file_system(upload_dir, staging_dir)) dirs.push_back(staging_dir);
  for (const fs::path& dir : dirs) {
    const auto available = free_space(dir);
    // A length equal to the free space passes: with 4000 bytes free, 4000 is accepted and 4001
    // gets a 413. An unknown amount refuses nothing, and a real shortage then shows up as a write
    // error. Nothing is reserved here, so other writers can still use up the space later.
    if (available && length > *available) {
      return tus_error(413, "Not enough free space: the file needs " + std::to_string(length) +
                                " bytes, " + std::to_string(*available) + " are free");
    }
  }
  return std::nullopt;
}

// The tus version, then the session check and the double-submit rule of POST /api/upload. The
// session token, or the refusal.
awaitable<std::variant<std::string, Response>> admit(AppState& state, const Request& request) {
  // A missing header compares unequal to the version and is refused too. The 412 names the
  // supported version in Tus-Version so that the client can adapt.
  if (request.header("tus-resumable") != kTusVersion) {
    co_return tus_error(412, "Unsupported tus version: 1.0.0 is required")
        .set_header("Tus-Version", std::string(kTusVersion));
  }
  auto token = co_await validate_session(state, request);
  if (!token) co_return tus_response(lan_error::unauthorized());
  if (!check_csrf(request)) co_return tus_response(lan_error::csrf_failed());
  co_return std::move(*token);
}

// --- Completion ------------------------------------------------------------------------------

// Copies the whole of `from` into `to` inside the kernel (sendfile works between any two
// files); 0 or errno.
int copy_contents(int from, int to) {
  // sendfile advances offset by what it copied, so a short or interrupted call is simply continued
  // from there. A return of 0 means the end of the source; EINTR goes round the loop again, and
  // any other error ends the copy.
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::sendfile(to, from, &offset, 64 * 1024 * 1024);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Gives the staging file its final name: a second link (no copy) where the file system allows
// it, else an exclusively created copy. The name taken, or errno.
// Where a completed upload goes: the upload directory, or the sub-folder its relative path
// names, made only now so that an abandoned upload leaves no folder behind. A relative path
// that ends in a folder leaves the file its metadata name.
std::variant<UploadFolder, int> destination(const ResumableUpload& upload) {
  if (!upload.relative_path()) return UploadFolder{upload.upload_dir(), "", upload.filename()};
  auto made = make_upload_folders(upload.upload_dir(), *upload.relative_path());
  // Null when the folders could not be made; the errno in the variant is then returned as it is.
  auto* folder = std::get_if<UploadFolder>(&made);
  if (folder && folder->file_name.empty()) folder->file_name = upload.filename();
  return made;
}

// The name taken in `folder`, given as the file's path below the upload directory; or errno.
std::variant<std::string, int> within(const UploadFolder& folder,
                                      std::variant<std::string, int> placed) {
  auto* name = std::get_if<std::string>(&placed);
  if (name && !folder.relative.empty()) *name = folder.relative + "/" + *name;
  return placed;
}

// Tries a hard link first, which gives the finished file its name in one step without moving data,
// and falls back to a copy. The result is the path below the upload directory or an errno; the
// staging file is left for the caller to remove.
std::variant<std::string, int> place_upload(const ResumableUpload& upload) {
  auto where = destination(upload);
  if (const int* error = std::get_if<int>(&where)) return *error;
  const UploadFolder& folder = std::get<UploadFolder>(where);
  const std::string cleaned = sanitize_file_name(folder.file_name);
  // link() fails with EEXIST instead of replacing a file, so an existing file of that name is not
  // overwritten.
  auto linked = claim_upload_name(folder.dir, cleaned, [&](const fs::path& candidate) {
    return ::link(upload.staging().c_str(), candidate.c_str()) == 0 ? 0 : errno;
  });
  const int* error = std::get_if<int>(&linked);
  // These four errors mean that a link is impossible here, though a copy may work: another file
  // system, no hard links supported or permitted, or too many links already. Success and any other
  // error, such as ENOSPC, are final and returned at once.
  if (!error || (*error != EXDEV && *error != EPERM && *error != EOPNOTSUPP && *error != EMLINK)) {
    return within(folder, std::move(linked));
  }
  const sys::FileDescriptor from(::open(upload.staging().c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) return errno;
  // Holds a failure of the copy itself, apart from the errno of opening the candidate, which the
  // callback returns to claim_upload_name.
  int copy_error = 0;
  auto copied = claim_upload_name(folder.dir, cleaned, [&](const fs::path& candidate) {
    // O_EXCL makes the open fail when the name exists, giving the copy the same guarantee against
    // overwriting as the link.
    sys::FileDescriptor to(
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!to.valid()) return errno;
    copy_error = copy_contents(from.get(), to.get());
    (void)to.close();
    // A partial copy is removed so that it does not stay in the upload directory looking like a
    // finished file. The callback still returns 0, which reports the name as taken; copy_error is
    // checked right after the claim and takes precedence over that name.
    if (copy_error != 0) ::unlink(candidate.c_str());
    return 0;
  });
  if (copy_error != 0) return copy_error;
  return within(folder, std::move(copied));
}

// The last byte has arrived: the file takes its final name, then the record and the event go
// out exactly as for POST /api/upload.
awaitable<Response> complete_upload(AppState& state, const ResumableUpload& upload,
                                    const std::string& token) {
  // The file has to be placed before the staging name is unlinked. After a link the data lives on
  // under the new name; after a copy the staging file is a spare.
  auto placed = place_upload(upload);
  ::unlink(upload.staging().c_str());
  // Done before the error check, so a failed placement ends the upload as well: the client gets a
  // 500 and has to create a new one. The caller's shared_ptr keeps the upload valid for the
  // length() calls below.
  state.server->uploads().forget(upload.id());
  if (const int* error = std::get_if<int>(&placed)) {
    co_return tus_error(500, "Write failed: " + os_error_text(*error));
  }
  co_await state.server->record_session_upload(std::get<std::string>(placed), upload.length(),
                                               token);
  co_return tus_empty(204).set_header("Upload-Offset", std::to_string(upload.length()));
}

// --- Handlers --------------------------------------------------------------------------------

Response options_response() {
  return tus_empty(204)
      .set_header("Tus-Version", std::string(kTusVersion))
      .set_header("Tus-Extension", "creation,termination,expiration")
      .set_header("Tus-Max-Size", std::to_string(kMaxResumableLength));
}

awaitable<Response> create_upload(AppState state, const Request& request) {
  auto admitted = co_await admit(state, request);
  if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
  const std::string& token = std::get<std::string>(admitted);
  // Every upload needs its length up front: the space check, the overflow checks and the test for
  // completion are all measured against it.
  if (request.header("upload-defer-length")) {
    co_return tus_error(400, "Upload-Defer-Length is not supported");
  }
  const auto length = parse_upload_number(request.header("upload-length"));
  if (!length) co_return tus_error(400, "Invalid Upload-Length");
  if (*length > kMaxResumableLength) {
    co_return tus_error(
        413, "Upload too large: at most " + std::to_string(kMaxResumableLength) + " bytes")
        .set_header("Tus-Max-Size", std::to_string(kMaxResumableLength));
  }
  auto metadata = parse_upload_metadata(request.header("upload-metadata"));
  if (!metadata) co_return tus_error(400, "Invalid Upload-Metadata");

  // The directory is read from the configuration at creation and handed to the registry with the
  // upload; destination() later asks the upload for it, not the configuration.
  const Config config = co_await state.storage->load_config();
  const fs::path upload_dir = config.upload_dir;
  UploadRegistry& registry = state.server->uploads();
  std::error_code ignored;
  // Both directories should exist before the space check, because stat and statvfs fail on a
  // missing path and the check would then let any length through.
  fs::create_directories(upload_dir, ignored);
  fs::create_directories(registry.staging_dir(), ignored);
  if (auto refusal = space_refusal(upload_dir, registry.staging_dir(), *length)) {
    co_return std::move(*refusal);
  }
  auto created = registry.create(*length, std::move(metadata->filename), upload_dir,
                                 std::move(metadata->relative_path));
  if (const int* error = std::get_if<int>(&created)) {
    co_return tus_error(500, "Write failed: " + os_error_text(*error));
  }
  auto& upload = std::get<std::shared_ptr<ResumableUpload>>(created);
  const auto progress = upload->progress();
  // Built while the upload is still registered, since completing an empty file below removes it
  // from the registry.
  Response answer = tus_empty(201)
                        .set_header("Location", std::string(kUploadsPath) + upload->id())
                        .set_header("Upload-Expires", http_date(progress->expires));
  if (*length == 0) {  // complete as it is: nothing will ever be sent
    // No PATCH will follow for an empty file, so the claim is opened and closed here to reach
    // completion the usual way. The appender gets no valid descriptor because nothing is written
    // through it.
    auto writer = upload->begin_write(0);
    FileAppender nothing(-1, 0);
    if (upload->end_write(std::get<std::uint64_t>(writer), nothing)) {
      Response completed = co_await complete_upload(state, *upload, token);
      // A successful completion answers 204, but creation has to answer 201 with its Location, so
      // that response is dropped and just a failure replaces the prepared answer.
      if (completed.status != 204) co_return completed;
    }
  }
  co_return answer;
}

awaitable<Response> upload_status(AppState state, const Request& request) {
  auto admitted = co_await admit(state, request);
  if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
  auto upload = state.server->uploads().find(request.param("id"));
  // An upload can be found and yet have no progress to report; both cases give the same 404 as an
  // unknown id.
  const auto progress = upload ? upload->progress() : std::nullopt;
  if (!progress) co_return upload_not_found();
  // The offset tells the client where to resume. It moves with each stored piece, so no-store
  // keeps a cache from handing out an old one.
  co_return tus_empty(200)
      .set_header("Upload-Offset", std::to_string(progress->offset))
      .set_header("Upload-Length", std::to_string(upload->length()))
      .set_header("Upload-Expires", http_date(progress->expires))
      .set_header("Cache-Control", "no-store");
}

awaitable<Response> cancel_upload(AppState state, const Request& request) {
  auto admitted = co_await admit(state, request);
  if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
  if (!state.server->uploads().cancel(request.param("id"))) co_return upload_not_found();
  co_return tus_empty(204);
}

// Parameters and letter case do not matter: "Application/Offset+Octet-Stream ; x=1" is cut at the
// semicolon, loses its trailing space and matches. A missing header does not match, which leads to
// the 415.
bool is_offset_stream(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view type = content_type->substr(0, content_type->find(';'));
  while (type.ends_with(' ')) type.remove_suffix(1);
  return http::iequals(type, "application/offset+octet-stream");
}

// One PATCH after its checks: streams the body into the staging file, piece by piece, each piece
// on disk before the offset moves, so a request cut off keeps every byte that arrived.
class PatchRun {
 public:
  PatchRun(Exchange& exchange, ResumableUpload& upload, std::uint64_t writer, std::uint64_t offset,
           TransferMeter& meter)
      : exchange_(exchange), upload_(upload), writer_(writer), offset_(offset), meter_(meter) {}

  // Why the streaming stopped: the body ended, reading it failed, it held more than the upload has
  // room for, or the staging file could not be opened or appended to. This does not tell whether
  // the upload is complete; complete() does.
  enum class Outcome { body_end, interrupted, overflow, stopped };

  awaitable<Outcome> run() {
    sys::FileDescriptor fd(::open(upload_.staging().c_str(), O_WRONLY | O_CLOEXEC));
    FileAppender appender(fd.get(), offset_);
    // A failed open still goes on to end_write, so the claim taken by begin_write is closed on
    // that path too. The descriptor is declared before the appender that uses it and stays open
    // until after end_write.
    const Outcome outcome = fd.valid() ? co_await stream(appender) : Outcome::stopped;
    complete_ = upload_.end_write(writer_, appender);
    co_return outcome;
  }
  bool complete() const { return complete_; }

 private:
  awaitable<Outcome> stream(FileAppender& appender) {
    std::vector<char> buffer(kBodyPiece);
    while (true) {
      boost::system::error_code ec;
      const std::size_t n = co_await exchange_.read_body_some(buffer, ec);
      if (ec) co_return Outcome::interrupted;
      if (n == 0) co_return Outcome::body_end;
      // The comparison subtracts instead of adding, so it cannot overflow while the position stays
      // within the length. With length 10 and position 8, a piece of 3 exceeds the 2 bytes left
      // and is dropped whole, while earlier pieces stay.
      if (n > upload_.length() - appender.position()) co_return Outcome::overflow;
      if (!upload_.append(writer_, appender, std::string_view(buffer.data(), n))) {
        co_return Outcome::stopped;
      }
      // Counted after the append succeeded, so the progress feed does not run ahead of the bytes
      // stored.
      meter_.add(n);
    }
  }

  Exchange& exchange_;
  ResumableUpload& upload_;
  std::uint64_t writer_;
  std::uint64_t offset_;
  TransferMeter& meter_;
  bool complete_ = false;
};

awaitable<Response> checked_patch(AppState state, Exchange& exchange) {
  const Request& request = exchange.request();
  auto admitted = co_await admit(state, request);
  if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
  const std::string& token = std::get<std::string>(admitted);
  if (!is_offset_stream(request.header("content-type"))) {
    co_return tus_error(415, "Content-Type must be application/offset+octet-stream");
  }
  auto upload = state.server->uploads().find(request.param("id"));
  if (!upload) co_return upload_not_found();
  const auto offset = parse_upload_number(request.header("upload-offset"));
  if (!offset) co_return tus_error(400, "Invalid Upload-Offset");
  const auto body_length = parse_upload_number(request.header("content-length"));
  // Refuses an oversized body before reading it: length 100, offset 60 and a body of 50 exceed the
  // 40 bytes left. The first test keeps the unsigned subtraction from wrapping; an offset beyond
  // the length is left to begin_write. A body without a stated length is checked piece by piece in
  // PatchRun.
  if (*offset <= upload->length() && body_length && *body_length > upload->length() - *offset) {
    co_return tus_error(400, "The body goes beyond Upload-Length");
  }
  // Comes after the header checks because a granted claim must be closed by end_write, which
  // PatchRun::run() does; the returns above this point hold no claim.
  auto writer = upload->begin_write(*offset);
  if (auto* refusal = std::get_if<ResumableUpload::Refusal>(&writer)) {
    switch (*refusal) {
      case ResumableUpload::Refusal::gone:
        co_return upload_not_found();
      case ResumableUpload::Refusal::locked:
        co_return tus_error(423, "Another request is writing to this upload");
      case ResumableUpload::Refusal::offset_mismatch:
        co_return tus_error(409, "Upload-Offset does not match the upload's offset");
    }
  }
  // Each PATCH is a transfer of its own on the progress feed, counted from the upload's start.
  TransferMeter meter(state.server->progress(), TransferDirection::upload, upload->length(),
                      *offset);
  meter.set_filename(sanitize_file_name(upload->filename()));
  // Finding the device takes a session lookup, so it is skipped when the meter has no use for the
  // name.
  if (meter.wants_device()) meter.set_device(co_await session_device(state, token));
  PatchRun patch(exchange, *upload, std::get<std::uint64_t>(writer), *offset, meter);
  const PatchRun::Outcome outcome = co_await patch.run();
  // Looked at before the outcome, because the connection may break after the last byte was stored.
  // The upload is then complete although the outcome says interrupted.
  if (patch.complete()) {
    Response completed = co_await complete_upload(state, *upload, token);
    meter.finish(completed.status == 204);
    co_return completed;
  }
  if (outcome == PatchRun::Outcome::body_end) meter.pause();
  // Read again after the run, so the answer gives the offset really reached. An upload that was
  // cancelled in the meantime has no progress and gets a 404 instead of a write error.
  const auto progress = upload->progress();
  if (!progress) co_return upload_not_found();
  switch (outcome) {
    case PatchRun::Outcome::body_end:
      co_return tus_empty(204)
          .set_header("Upload-Offset", std::to_string(progress->offset))
          .set_header("Upload-Expires", http_date(progress->expires));
    case PatchRun::Outcome::overflow:
      co_return tus_error(400, "The body goes beyond Upload-Length");
    default:
      co_return tus_error(500, "Upload failed: write error or connection interrupted");
  }
}

}  // namespace

void add_resumable_upload_routes(http::Router& router, AppState state) {
  // A PATCH may carry a whole file, up to the largest accepted length. Its body is streamed in
  // pieces and not collected in memory, so it needs no size limit; the other routes keep the
  // default options.
  constexpr http::RouteOptions kUnlimited{.body_limit = std::nullopt};
  auto options =
      http::plain([](const Request&) -> awaitable<Response> { co_return options_response(); });
  // Adapts a handler to the router. AppState is passed by value, so the handler's coroutine owns
  // its copy across suspensions; the request is passed by reference and has to outlive the
  // coroutine.
  auto with_state = [state](awaitable<Response> (*handler)(AppState, const Request&)) {
    return http::plain(
        [state, handler](const Request& request) { return handler(state, request); });
  };
  router.add("OPTIONS", "/api/uploads", options)
      .add("POST", "/api/uploads", with_state(create_upload))
      .add("OPTIONS", "/api/uploads/{id}", options)
      .add("HEAD", "/api/uploads/{id}", with_state(upload_status))
      .add(
          "PATCH", "/api/uploads/{id}",
          [state](Exchange& exchange) -> awaitable<void> {
            // Uses the Exchange instead of http::plain because checked_patch reads the body
            // itself, and therefore has to send the response itself too.
            co_await exchange.respond(co_await checked_patch(state, exchange));
          },
          kUnlimited)
      .add("DELETE", "/api/uploads/{id}", with_state(cancel_upload));
}

}  // namespace pontoon
