if(WIN32)
  # The resolver's system query is not ported yet; lookups answer "dns_unavailable".
  set(QF_DNS_RESOLVER src/platform/windows/dns_lookup_unavailable.cpp)
  set(QF_DNS_SYSTEM_LIBS)
else()
  set(QF_DNS_RESOLVER src/dns/resolver.cpp)
  set(QF_DNS_SYSTEM_LIBS resolv)
endif()
qf_module(dns
  SOURCES
    src/dns/request.cpp
    src/dns/answer.cpp
    ${QF_DNS_RESOLVER}
  LIBS
    qf_net PkgConfig::CARES ${QF_DNS_SYSTEM_LIBS})
