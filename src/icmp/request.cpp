#include "icmp/request.hpp"

#include "core/utf8.hpp"
#include "net/host.hpp"
#include "net/text.hpp"
#include "platform/icmp_probe.hpp"

namespace qf::icmp {
namespace {

bool in_range(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (net::is_control(next_code_point(text, pos))) return true;
  return false;
}

}  // namespace

Result<std::string> validate_target(std::string_view text) {
  const std::string_view target = trim_whitespace(text);
  if (target.empty() || target.size() > 253) return fail(ErrorCode::invalid_request);
  for (std::size_t pos = 0; pos < target.size();) {
    const char32_t c = next_code_point(target, pos);
    if (is_unicode_whitespace(c) || net::is_control(c)) return fail(ErrorCode::invalid_request);
    if (c == '#' || c == '/' || c == '?' || c == '@' || c == '\\') return fail(ErrorCode::invalid_request);
  }
  return std::string(target);
}

Result<std::optional<SourcePair>> validate_source_pair(const std::optional<std::string>& address,
                                                       const std::optional<std::string>& interface) {
  const bool have_address = address && !address->empty();
  const bool have_interface = interface && !interface->empty();
  if (!have_address && !have_interface) return std::optional<SourcePair>();
  if (have_address != have_interface) return fail(ErrorCode::invalid_request);
  if (net::code_point_count(*address) > 64 || has_control(*address)) return fail(ErrorCode::invalid_request);
  if (net::code_point_count(*interface) > 256 || interface->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail(ErrorCode::invalid_request);
  return std::optional(SourcePair{*address, *interface});
}

Result<TraceStartRequest> parse_trace_start(const Json& body) {
  ObjectReader reader(body);
  const auto id = reader.required<std::string>("id");
  const auto target = reader.required<std::string>("target");
  const auto interval = reader.required<std::int64_t>("intervalMs");
  const auto payload = reader.required<std::int64_t>("payloadBytes");
  const auto max_hops = reader.required<std::int64_t>("maxHops");
  const auto timeout = reader.required<std::int64_t>("timeoutMs");
  const auto resolve_names = reader.required<bool>("resolveNames");
  const auto source_address = reader.nullable<std::string>("sourceAddress");
  const auto source_interface = reader.nullable<std::string>("sourceInterface");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());

  TraceStartRequest request;
  const auto uuid = parse_uuid(id);
  if (!uuid) return fail(ErrorCode::invalid_request);
  request.id = *uuid;
  auto valid_target = validate_target(target);
  if (!valid_target) return std::unexpected(valid_target.error());
  request.target = std::move(*valid_target);
  if (!in_range(interval, 200, 60'000) || !in_range(timeout, 100, 30'000) || !in_range(payload, 0, 1472) ||
      !in_range(max_hops, 1, 64))
    return fail(ErrorCode::invalid_request);
  request.interval = std::chrono::milliseconds(interval);
  request.timeout = std::chrono::milliseconds(timeout);
  request.payload_bytes = static_cast<std::size_t>(payload);
  request.max_hops = static_cast<std::uint32_t>(max_hops);
  request.resolve_names = resolve_names;
  auto source = validate_source_pair(source_address, source_interface);
  if (!source) return std::unexpected(source.error());
  request.source = std::move(*source);
  return request;
}

Result<MtuSearchRequest> parse_mtu_search(const Json& body) {
  ObjectReader reader(body);
  const auto target = reader.required<std::string>("target");
  const auto timeout = reader.required<std::int64_t>("timeoutMs");
  const auto source_address = reader.nullable<std::string>("sourceAddress");
  const auto source_interface = reader.nullable<std::string>("sourceInterface");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  MtuSearchRequest request;
  auto valid_target = validate_target(target);
  if (!valid_target) return std::unexpected(valid_target.error());
  request.target = std::move(*valid_target);
  if (!in_range(timeout, 100, 30'000)) return fail(ErrorCode::invalid_request);
  request.timeout = std::chrono::milliseconds(timeout);
  auto source = validate_source_pair(source_address, source_interface);
  if (!source) return std::unexpected(source.error());
  request.source = std::move(*source);
  return request;
}

Result<Uuid> parse_id_request(const Json& body) {
  ObjectReader reader(body);
  const auto id = reader.required<std::string>("id");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  const auto uuid = parse_uuid(id);
  if (!uuid) return fail(ErrorCode::invalid_request);
  return *uuid;
}

Result<Source> match_source(const SourcePair& pair, bool target_v6,
                            std::span<const platform::InterfaceAddress> interfaces) {
  const auto address = IpAddress::parse(pair.address);
  if (!address) return fail(ErrorCode::invalid_request);
  if (address->v6 != target_v6) return fail(ErrorCode::source_unavailable);
  for (const auto& entry : interfaces)
    if (entry.name == pair.interface && entry.address.v6 == address->v6 && entry.address.bytes == address->bytes)
      return Source{entry.scoped(), entry.name};
  return fail(ErrorCode::source_unavailable);
}

Result<IpAddress> resolve_target(const std::string& target) { return net::resolve_host(target); }

Result<Source> resolve_source(const SourcePair& pair, bool target_v6) {
  // The text rules come first so that an unparsable address is refused before any system call.
  const auto address = IpAddress::parse(pair.address);
  if (!address) return fail(ErrorCode::invalid_request);
  if (address->v6 != target_v6) return fail(ErrorCode::source_unavailable);
  const auto interfaces = platform::list_interfaces();
  if (!interfaces) return fail(ErrorCode::icmp_unavailable);
  auto source = match_source(pair, target_v6, *interfaces);
  if (!source) return source;
  if (!platform::IcmpSocket::available(target_v6)) return fail(ErrorCode::icmp_unavailable);
  return source;
}

}  // namespace qf::icmp
