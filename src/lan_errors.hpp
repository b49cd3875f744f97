// Every error answer of the LAN server, built in one place: JSON bodies {"error": message}, and
// the few plain-text answers the web client expects as they are.
#pragma once

#include <string>

#include "http/message.hpp"

namespace pontoon::lan_error {

// {"error": message} with `status`.
http::Response json(unsigned status, std::string message);

http::Response unauthorized();       // 401 "Unauthorized"
http::Response csrf_failed();        // 403 "CSRF check failed"
http::Response invalid_path();       // 400 "Invalid path"
http::Response file_not_found();     // 404 "File not found"
http::Response folder_not_found();   // 404 "Folder not found"
http::Response no_files();           // 400 "No files provided"
http::Response invalid_form_data();  // 400 "Invalid form data"
// 500 "Write failed: {reason}"
http::Response write_failed(const std::string& reason);
http::Response upload_interrupted();  // 500 "Upload failed: write error or connection interrupted"

// Plain text: 404 "Not Found", 403 "Forbidden", and the refusal of a multipart boundary.
http::Response not_found();
http::Response forbidden();
http::Response invalid_boundary();

}  // namespace pontoon::lan_error
