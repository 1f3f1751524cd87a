# The Windows network units against the running system (under Wine: the host's loopback).
if(WIN32)
  qf_unit_test(platform_windows_net SOURCES tests/unit/platform_windows_net_test.cpp
    LIBS qf_platform_net qf_platform_neighbours)
endif()
