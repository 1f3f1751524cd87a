qf_module(tls
  SOURCES
    src/tls/certificate.cpp
    src/tls/certificate_summary.cpp
  LIBS
    qf_core OpenSSL::SSL OpenSSL::Crypto)
