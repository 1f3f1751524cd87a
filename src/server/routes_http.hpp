// The http.request route and the reading of a handed-over event stream (sse.stream).
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply http_request(Context& ctx);
Reply sse_stream(Context& ctx);

}  // namespace qf::server
