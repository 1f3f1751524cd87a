qf_module(crypto
  SOURCES
    src/crypto/aead.cpp
  LIBS
    qf_core OpenSSL::Crypto)
