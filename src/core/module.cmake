qf_module(core
  SOURCES
    src/core/error.cpp
    src/core/clock.cpp
    src/core/cancel.cpp
    src/core/json.cpp
    src/core/encoding.cpp
    src/core/blocking_pool.cpp
    src/core/ip_address.cpp
    src/platform/socket_address.cpp
    src/core/utf8.cpp
    src/core/runtime_context.cpp
    src/core/event_channel.cpp
  LIBS
    Threads::Threads OpenSSL::Crypto nlohmann_json::nlohmann_json)
if(WIN32)
  # UTF-16 text and Winsock start-up, shared by the Windows platform code.
  target_sources(qf_core PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/windows/text.cpp)
  target_link_libraries(qf_core PUBLIC ws2_32)
endif()
