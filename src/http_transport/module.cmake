# The decisions of a hop (pure) and the networking unit with the Asio, Beast and nghttp2 templates.
if(NOT TARGET PkgConfig::NGHTTP2)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
endif()
qf_module(http_hop
  SOURCES
    src/http_transport/hop.cpp
    src/http_transport/result.cpp
  LIBS
    qf_core qf_url qf_net qf_secrets qf_tls qf_http_client qf_platform_heap)
qf_module(http_transport
  SOURCES
    src/http_transport/engine.cpp
  LIBS
    qf_http_hop qf_asio PkgConfig::NGHTTP2)
