#include "whois/lookup.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "net/socket.hpp"
#include "net/text.hpp"

namespace qf::whois {
namespace {

// How an exchange that did not complete ended, or nullopt when it did.
using Failure = std::optional<net::IoResult>;

// Connects, sends the query line and reads the answer into `answer`.
Failure exchange(const IpAddress& address, std::string_view query, SteadyTime deadline,
                 const net::CancelWaker& waker, AnswerBuffer& answer) {
  net::UniqueFd socket;
  if (auto r = net::connect_tcp(address, kWhoisPort, deadline, waker, socket); r.status != net::IoStatus::done)
    return r;
  const std::string line = std::string(query) + "\r\n";
  const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
  if (auto r = net::write_all(socket.get(), {data, line.size()}, deadline, waker); r.status != net::IoStatus::done)
    return r;
  std::array<std::uint8_t, AnswerBuffer::kReadSize> buffer;
  for (;;) {
    const bool probing = answer.next_read_size() == 1;
    const auto r = net::read_some(socket.get(), std::span(buffer).first(answer.next_read_size()), deadline, waker);
    // An error on the read that only asks whether more follows ends the answer as it is.
    if (r.status == net::IoStatus::failed && probing) return std::nullopt;
    if (r.status != net::IoStatus::done) return r;
    if (!answer.take(std::span(buffer).first(r.bytes))) return std::nullopt;
  }
}

std::string_view status_text(WhoisStatus status) {
  static constexpr std::string_view kText[] = {"ok", "timeout", "refused", "unreachable"};
  return kText[static_cast<int>(status)];
}

}  // namespace

Result<std::string> validate_query(std::string_view raw) {
  const std::string_view query = trim_whitespace(raw);
  const std::size_t length = net::code_point_count(query);
  if (length == 0 || length > kMaxQueryLength || query.find("://") != std::string_view::npos)
    return fail(ErrorCode::invalid_request);
  for (std::size_t pos = 0; pos < query.size();) {
    if (net::is_control(next_code_point(query, pos))) return fail(ErrorCode::invalid_request);
  }
  if (net::is_digit_range(query)) return fail(ErrorCode::invalid_request);
  return std::string(query);
}

Result<WhoisLookupRequest> parse_whois_lookup_request(const Json& body) {
  ObjectReader reader(body);
  const auto query = reader.required<std::string>("query");
  const auto server = reader.required<std::string>("server");
  const auto timeout_ms = reader.required<std::int64_t>("timeoutMs");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (timeout_ms < kMinTimeout.count() || timeout_ms > kMaxTimeout.count()) return fail(ErrorCode::invalid_request);
  auto valid_query = validate_query(query);
  if (!valid_query) return std::unexpected(valid_query.error());
  auto valid_server = net::validate_host(server);
  if (!valid_server) return std::unexpected(valid_server.error());
  return WhoisLookupRequest{std::move(*valid_query), std::move(*valid_server), std::chrono::milliseconds(timeout_ms)};
}

bool AnswerBuffer::take(std::span<const std::uint8_t> read) {
  if (read.empty()) return false;
  const std::size_t room = kLimit - bytes_.size();
  // A byte beyond the limit, whether from the probe read or an ordinary one, means more was sent.
  bytes_.append(reinterpret_cast<const char*>(read.data()), std::min(read.size(), room));
  if (read.size() > room) {
    truncated_ = true;
    return false;
  }
  return true;
}

Result<WhoisResult> lookup(const WhoisLookupRequest& request, const net::TargetCheck& check,
                           const CancelToken& cancel) {
  auto address = net::resolve_allowed(request.server, kWhoisPort, check, cancel);
  if (!address) return std::unexpected(address.error());

  net::CancelWaker waker(cancel);
  const SteadyTime start = std::chrono::steady_clock::now();
  AnswerBuffer answer;
  const Failure failure = exchange(*address, request.query, start + request.timeout, waker, answer);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  WhoisResult result{request.query, request.server, *address, WhoisStatus::ok, elapsed.count(), false, {}};
  if (!failure) {
    result.truncated = answer.truncated();
    result.text = utf8_lossy(answer.bytes());
    return result;
  }
  switch (failure->status) {
    case net::IoStatus::cancelled:
      return fail(ErrorCode::cancelled);
    case net::IoStatus::deadline:
      result.status = WhoisStatus::timeout;
      return result;
    default:
      break;
  }
  const auto classified = net::classify_connect_error(failure->error);
  if (!classified) return fail(ErrorCode::whois_unavailable);
  result.status = *classified == net::ConnectStatus::refused       ? WhoisStatus::refused
                  : *classified == net::ConnectStatus::unreachable ? WhoisStatus::unreachable
                                                                   : WhoisStatus::timeout;
  return result;
}

OrderedJson to_json(const WhoisResult& result) {
  return OrderedJson{
      {"query", result.query},
      {"server", result.server},
      {"port", kWhoisPort},
      {"address", result.address.to_string()},
      {"status", status_text(result.status)},
      {"elapsedMs", result.elapsed_ms},
      {"truncated", result.truncated},
      {"text", result.text},
  };
}

}  // namespace qf::whois
