// POST /v1/asn/lookup: the autonomous system of an address or prefix, from the embedded table.
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply asn_lookup(Context& ctx);

}  // namespace qf::server
