qf_module(dns
  SOURCES
    src/dns/request.cpp
    src/dns/answer.cpp
    src/dns/resolver.cpp
  LIBS
    qf_net PkgConfig::CARES $<$<NOT:$<PLATFORM_ID:Windows>>:resolv>)
