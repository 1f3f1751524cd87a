qf_module(scan
  SOURCES
    src/scan/connect_set.cpp
    src/scan/port_scan.cpp
  LIBS
    qf_net)
