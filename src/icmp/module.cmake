qf_module(icmp
  SOURCES
    src/icmp/stats.cpp
    src/icmp/request.cpp
    src/icmp/mtu.cpp
    src/icmp/names.cpp
    src/icmp/trace.cpp
  LIBS
    qf_platform_net qf_platform_thread qf_state qf_net Threads::Threads)
