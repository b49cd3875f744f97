// Resumable uploads on the LAN server, as the tus 1.0.0 protocol with its creation, termination
// and expiration extensions, so that any tus client can use them:
//   OPTIONS /api/uploads                 versions, extensions and the largest length accepted
//   POST    /api/uploads                 creates an upload from Upload-Length (and a file name
//                                        in Upload-Metadata); 201 with its Location
//   HEAD    /api/uploads/{id}            Upload-Offset and Upload-Length
//   PATCH   /api/uploads/{id}            appends at Upload-Offset; 204 with the new offset
//   DELETE  /api/uploads/{id}            cancels
// The session check and the double-submit rule are those of POST /api/upload. When the last
// byte arrives the file takes its cleaned, collision-free name in the upload directory and is
// logged and announced exactly like a file of POST /api/upload.
#pragma once

#include <cstdint>

#include "http/router.hpp"
#include "server.hpp"

namespace pontoon {

// Upload-Length above this is refused (Tus-Max-Size): 1 TiB.
inline constexpr std::uint64_t kMaxResumableLength = std::uint64_t{1} << 40;

void add_resumable_upload_routes(http::Router& router, AppState state);

}  // namespace pontoon
