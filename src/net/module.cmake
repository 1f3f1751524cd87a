qf_module(net
  SOURCES
    src/net/text.cpp
    src/net/host.cpp
    ${QF_PLATFORM_DIR}/socket.cpp
    ${QF_PLATFORM_DIR}/address_lookup.cpp
  LIBS
    qf_core)
