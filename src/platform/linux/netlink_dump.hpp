// One rtnetlink dump request and the walk over its answers, shared by the interface list and the
// neighbour table. Linux only.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qf::platform {

// Sends a dump request of `type` whose body is `body` (the family header that type expects) and
// calls `each(nlmsghdr*)` for every answer of sequence `seq` until NLMSG_DONE, skipping what is
// left of an earlier, abandoned dump. `buffer` holds one read. False when sending or receiving
// fails (a receive timeout included) or the kernel answers with an error.
template <class Body, class Each>
bool netlink_dump(int fd, std::uint16_t type, std::uint32_t seq, const Body& body, std::vector<std::uint8_t>& buffer,
                  Each&& each) {
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

}  // namespace qf::platform
