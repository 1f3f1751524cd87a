#include "platform/dns_query.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "net/socket.hpp"

namespace qf::platform {
namespace {

constexpr int kClassIn = 1;

// How long one try waits and how many tries a name server gets, as the system resolver reads
// them from the "options timeout: attempts:" of /etc/resolv.conf and RES_OPTIONS. c-ares 1.18
// reads only the BSD forms of these options, so without this it would wait 5 s on each of four
// tries, doubling each time, and hold a lookup for over a minute.
struct RetryPolicy {
  std::chrono::milliseconds try_timeout;
  int tries;
};

RetryPolicy system_retry_policy() {
  // glibc's defaults, used when the configuration cannot be read.
  RetryPolicy policy{std::chrono::seconds(RES_TIMEOUT), RES_DFLRETRY};
  struct __res_state state {};
  if (res_ninit(&state) == 0) {
    policy = {std::chrono::seconds(state.retrans), state.retry};
    res_nclose(&state);
  }
  return policy;
}

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::uint8_t> message;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* message, int length) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (message && length > 0) state->message.assign(message, message + length);
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

Result<Channel> open_channel(const DnsQueryOptions& options) {
  static std::once_flag library_once;
  static int library_status = ARES_SUCCESS;
  std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS) return fail(ErrorCode::dns_unavailable);
  // c-ares takes the name servers from /etc/resolv.conf; the retry policy comes from the
  // system's reading of the same file. ares_query sends the name as given, without search
  // domains and without the hosts file.
  const RetryPolicy system = system_retry_policy();
  ares_options config{};
  config.timeout = static_cast<int>(options.try_timeout.value_or(system.try_timeout).count());
  config.tries = options.tries.value_or(system.tries);
  ares_channel raw = nullptr;
  if (ares_init_options(&raw, &config, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
    return fail(ErrorCode::dns_unavailable);
  Channel channel(raw);
  if (!options.servers.empty() && ares_set_servers_ports_csv(raw, options.servers.c_str()) != ARES_SUCCESS)
    return fail(ErrorCode::dns_unavailable);
  return channel;
}

// Drives the channel until the query has answered or the token fires.
enum class Wait { answered, cancelled, failed };
Wait run_until_answered(ares_channel channel, const QueryState& state, const net::CancelWaker& waker) {
  while (!state.done) {
    if (waker.cancelled()) return Wait::cancelled;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds{{waker.fd(), POLLIN, 0}};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({sockets[i], events, 0});
    }
    timeval tv{};
    const timeval* next = ares_timeout(channel, nullptr, &tv);
    const int timeout_ms = next ? static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000) : 1000;

    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) return Wait::failed;
    if (fds[0].revents) return Wait::cancelled;
    bool any = false;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      any = true;
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Nothing ready: let c-ares retry or time out queries whose time has come.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return Wait::answered;
}

}  // namespace

Result<DnsQueryAnswer> dns_query(const std::string& name, std::uint16_t type, const CancelToken& cancel,
                                 const DnsQueryOptions& options) {
  net::CancelWaker waker(cancel);
  if (waker.fd() < 0) return fail(ErrorCode::dns_unavailable);
  QueryState state;  // outlives the channel, whose destruction completes pending queries
  auto channel = open_channel(options);
  if (!channel) return std::unexpected(channel.error());

  ares_query(channel->get(), name.c_str(), kClassIn, type, on_answer, &state);
  switch (run_until_answered(channel->get(), state, waker)) {
    case Wait::answered:
      break;
    case Wait::cancelled:
      return fail(ErrorCode::cancelled);
    case Wait::failed:
      return fail(ErrorCode::dns_unavailable);
  }

  switch (state.status) {
    case ARES_SUCCESS:
      return DnsQueryAnswer{DnsQueryStatus::answered, std::move(state.message)};
    case ARES_ENOTFOUND:  // name error
      return DnsQueryAnswer{DnsQueryStatus::name_error, {}};
    case ARES_ENODATA:  // the name exists without records of the type
      return DnsQueryAnswer{DnsQueryStatus::no_records, {}};
    case ARES_ETIMEOUT:
      return fail(ErrorCode::dns_timeout);
    default:
      return fail(ErrorCode::dns_unavailable);
  }
}

}  // namespace qf::platform
