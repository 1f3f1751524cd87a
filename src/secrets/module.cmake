qf_module(secrets
  SOURCES
    src/secrets/references.cpp
  LIBS
    qf_core qf_url)
