// Handlers of the agent's own routes: info, pairing, session end and operation cancel.
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply info(Context& ctx);
Reply pair(Context& ctx);
Reply end_session(Context& ctx);
Reply cancel_operation(Context& ctx);

}  // namespace qf::server
