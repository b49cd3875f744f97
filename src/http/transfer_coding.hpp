// The request framing this server accepts: a body is either sized by Content-Length or coded
// with exactly one "chunked". Any other Transfer-Encoding would leave the body's end unknown,
// and a body read as the next request lets a client slip a request past whatever checked the
// first one.
#pragma once

#include <optional>

#include "http/message.hpp"

namespace pontoon::http {

// Nothing when the request's transfer codings are absent or exactly "chunked"; else the answer
// that ends the connection: 400 when "chunked" is not the one final coding (the length cannot
// be told), 501 when it is, but follows codings this server does not implement.
std::optional<Response> transfer_coding_refusal(const Request& request);

}  // namespace pontoon::http
