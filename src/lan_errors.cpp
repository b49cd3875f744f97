/*
 * Turns each refusal into a complete response holding its own status and wording. The JSON answers
 * all pass through json(), which alone fixes their body shape; the last three bypass it, so a
 * change there does not reach them.
 */
#include "lan_errors.hpp"

namespace pontoon::lan_error {

http::Response json(unsigned status, std::string message) {
  // The body goes first and the status second, the reverse of text_response's order.
  return http::json_response({{"error", std::move(message)}}, status);
}

http::Response unauthorized() {
  return json(401, "Unauthorized");
}
http::Response csrf_failed() {
  return json(403, "CSRF check failed");
}
http::Response invalid_path() {
  return json(400, "Invalid path");
}
http::Response file_not_found() {
  return json(404, "File not found");
}
http::Response folder_not_found() {
  return json(404, "Folder not found");
}
http::Response no_files() {
  return json(400, "No files provided");
}
http::Response invalid_form_data() {
  return json(400, "Invalid form data");
}
http::Response write_failed(const std::string& reason) {
  // `reason` reaches the client word for word: "disk full" gives {"error": "Write failed: disk
  // full"}.
  return json(500, "Write failed: " + reason);
}
http::Response upload_interrupted() {
  return json(500, "Upload failed: write error or connection interrupted");
}

// Shares status 404 with file_not_found and folder_not_found; only the body tells them apart.
http::Response not_found() {
  return http::text_response(404, "Not Found");
}
http::Response forbidden() {
  return http::text_response(403, "Forbidden");
}
http::Response invalid_boundary() {
  return http::text_response(400, "Invalid `boundary` for `multipart/form-data` request");
}

}  // namespace pontoon::lan_error
