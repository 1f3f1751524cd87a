# The frame and routes are plain C++; http_server.cpp is the one unit with the Beast templates.
qf_module(server_frame
  SOURCES
    src/server/frame.cpp
    src/server/routes.cpp
    src/server/event_channel.cpp
    src/server/routes_netdiag.cpp
    src/server/routes_asn.cpp
    src/server/routes_vault.cpp
    src/server/routes_icmp.cpp
  LIBS
    qf_core qf_state qf_asn_data qf_dns qf_tcp qf_whois qf_vault qf_icmp)

# The compiled parts of Asio and Beast, and the plain reader of one request over Beast's parser.
qf_module(server_reader
  SOURCES
    src/server/request_reader.cpp
    src/server/asio_impl.cpp
  LIBS
    qf_core Boost::headers Threads::Threads)
target_compile_definitions(qf_server_reader PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)

qf_module(server
  SOURCES
    src/server/http_server.cpp
  LIBS
    qf_server_frame qf_server_reader)
