#include "server/routes_asn.hpp"

#include <memory>

#include "asn/embedded.hpp"
#include "asn/lookup.hpp"
#include "state/state.hpp"

namespace qf::server {
namespace {

Reply answer(const asn::AsnQuery& query) {
  auto table = asn::embedded_table();
  if (!table) return table.error();
  return asn::answer_json(asn::lookup(**table, query));
}

}  // namespace

Reply asn_lookup(Context& ctx) {
  auto query = asn::parse_lookup_request(ctx.request.body);
  if (!query) return query.error();
  auto slot = ctx.state.try_acquire_slot(Pool::asn_lookups);
  if (!slot) return slot.error();
  if (asn::embedded_table_ready()) return answer(*query);
  // The first request parses the table, some milliseconds of work that is kept off the
  // runtime threads; requests arriving meanwhile wait there for the same parse. The slot is
  // held until the answer is ready.
  auto held = std::make_shared<SlotGuard>(std::move(*slot));
  return run_blocking(ctx.state, [query = *query, held](const CancelToken&) { return answer(query); });
}

}  // namespace qf::server
