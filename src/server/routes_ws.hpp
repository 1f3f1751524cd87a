// The websocket.connect routes: open a session as an event stream, send a message, close.
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply ws_connect(Context& ctx);
Reply ws_send(Context& ctx);
Reply ws_close(Context& ctx);

}  // namespace qf::server
