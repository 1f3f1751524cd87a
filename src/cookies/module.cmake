qf_module(cookies
  SOURCES
    src/cookies/jar.cpp
  LIBS
    qf_core qf_url)
