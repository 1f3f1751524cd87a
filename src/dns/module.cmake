qf_module(dns
  SOURCES
    src/dns/request.cpp
    src/dns/answer.cpp
    src/dns/resolver.cpp
  LIBS
    qf_platform_dns qf_net PkgConfig::CARES)
