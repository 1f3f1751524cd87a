qf_module(net
  SOURCES
    src/net/text.cpp
    src/net/host.cpp
    src/net/socket.cpp
  LIBS
    qf_core)
