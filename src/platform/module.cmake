qf_module(platform_instance
  SOURCES
    src/platform/single_instance.cpp
  LIBS
    Threads::Threads)

# ICMP echo probes and the interface list (ping/raw sockets, rtnetlink).
qf_module(platform_net
  SOURCES
    src/platform/icmp_probe.cpp
    src/platform/interfaces.cpp
  LIBS
    qf_net qf_core)

# The kernel's neighbour (ARP) table over rtnetlink.
qf_module(platform_neighbours
  SOURCES
    src/platform/neighbours.cpp
  LIBS
    qf_net qf_core)
