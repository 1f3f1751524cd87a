qf_module(tcp
  SOURCES
    src/tcp/connect.cpp
  LIBS
    qf_net)
