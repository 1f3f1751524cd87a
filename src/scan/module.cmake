qf_module(scan
  SOURCES
    src/scan/connect_set.cpp
    src/scan/port_scan.cpp
    src/scan/network_scan.cpp
  LIBS
    qf_net qf_platform_net qf_platform_neighbours)
