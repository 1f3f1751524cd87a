qf_module(url
  SOURCES
    src/url/text.cpp
    src/url/host.cpp
    src/url/url.cpp
  LIBS
    qf_core PkgConfig::IDN2)
