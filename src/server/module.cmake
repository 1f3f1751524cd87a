# The compiled parts of Asio (with its TLS layer) and Beast, once for the whole program.
qf_module(asio
  SOURCES
    src/server/asio_impl.cpp
  LIBS
    Boost::headers OpenSSL::SSL Threads::Threads)
target_compile_definitions(qf_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)

# The frame and routes are plain C++; http_server.cpp is the one unit with the Beast templates.
qf_module(server_frame
  SOURCES
    src/server/frame.cpp
    src/server/routes.cpp
    src/server/routes_netdiag.cpp
    src/server/routes_asn.cpp
    src/server/routes_vault.cpp
    src/server/routes_icmp.cpp
    src/server/routes_scan.cpp
    src/server/routes_http.cpp
    src/server/routes_ws.cpp
  LIBS
    qf_core qf_state qf_asn_data qf_dns qf_tcp qf_tls_inspect qf_whois qf_vault qf_icmp qf_scan qf_http_client qf_http_transport
    qf_sse qf_websocket)

# The plain reader of one request over Beast's parser.
qf_module(server_reader
  SOURCES
    src/server/request_reader.cpp
  LIBS
    qf_core qf_asio)

qf_module(server
  SOURCES
    src/server/http_server.cpp
  LIBS
    qf_server_frame qf_asio qf_server_reader qf_platform_heap qf_platform_listener)
