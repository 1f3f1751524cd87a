qf_module(whois
  SOURCES
    src/whois/lookup.cpp
  LIBS
    qf_net)
