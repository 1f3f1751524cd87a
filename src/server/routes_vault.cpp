#include "server/routes_vault.hpp"

#include <string>
#include <utility>

#include "state/state.hpp"
#include "vault/endpoints.hpp"

namespace qf::server {
namespace {

Reply to_reply(Result<OrderedJson> result) {
  if (!result) return result.error();
  return std::move(*result);
}

Reply to_reply(Result<std::string> result) {
  if (!result) return result.error();
  return RawJsonReply{200, std::move(*result)};
}

Reply to_reply(Result<void> result) {
  if (!result) return result.error();
  return EmptyReply{};
}

// Runs `work(store, origin, body)` on the blocking pool. The origin and body are copied: the
// request may be gone by the time the job runs.
template <class Work>
Reply vault_job(Context& ctx, Work work) {
  vault::VaultStore& store = ctx.state.vault();
  return run_blocking(ctx.state, [&store, work, origin = ctx.session->origin, body = ctx.request.body](
                                     const CancelToken&) { return to_reply(work(store, origin, body)); });
}

template <class Work>
Reply vault_get_job(Context& ctx, Work work) {
  return vault_job(ctx, [work](vault::VaultStore& store, const std::string& origin, const Json&) {
    return work(store, origin);
  });
}

}  // namespace

Reply vault_list_documents(Context& ctx) { return vault_get_job(ctx, vault::list_documents); }
Reply vault_read_document(Context& ctx) { return vault_job(ctx, vault::read_document); }
Reply vault_write_document(Context& ctx) { return vault_job(ctx, vault::write_document); }
Reply vault_delete_document(Context& ctx) { return vault_job(ctx, vault::delete_document); }
Reply vault_list_secrets(Context& ctx) { return vault_get_job(ctx, vault::list_secrets); }
Reply vault_write_secret(Context& ctx) { return vault_job(ctx, vault::write_secret); }
Reply vault_delete_secret(Context& ctx) { return vault_job(ctx, vault::delete_secret); }
Reply vault_list_certificates(Context& ctx) { return vault_get_job(ctx, vault::list_certificates); }
Reply vault_write_certificate(Context& ctx) { return vault_job(ctx, vault::write_certificate); }
Reply vault_delete_certificate(Context& ctx) { return vault_job(ctx, vault::delete_certificate); }

}  // namespace qf::server
