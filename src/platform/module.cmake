qf_module(platform_instance
  SOURCES
    src/platform/single_instance.cpp
  LIBS
    Threads::Threads)

qf_module(platform_heap
  SOURCES
    src/platform/heap.cpp)

qf_module(platform_limits
  SOURCES
    src/platform/descriptor_limit.cpp)

# ICMP echo probes, the interface list (ping/raw sockets, rtnetlink) and reverse names.
qf_module(platform_net
  SOURCES
    src/platform/icmp_probe.cpp
    src/platform/interfaces.cpp
    src/platform/reverse_name.cpp
  LIBS
    qf_net qf_core)

# The kernel's neighbour (ARP) table over rtnetlink.
qf_module(platform_neighbours
  SOURCES
    src/platform/neighbours.cpp
  LIBS
    qf_net qf_core)
