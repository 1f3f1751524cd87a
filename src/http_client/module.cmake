qf_module(http_client
  SOURCES
    src/http_client/input.cpp
  LIBS
    qf_core qf_url qf_secrets qf_cookies qf_tls)
