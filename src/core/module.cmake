qf_module(core
  SOURCES
    src/core/error.cpp
    src/core/clock.cpp
    src/core/cancel.cpp
    src/core/json.cpp
    src/core/encoding.cpp
    src/core/blocking_pool.cpp
    src/core/ip_address.cpp
    src/core/utf8.cpp
    src/core/runtime_context.cpp
    src/core/event_channel.cpp
  LIBS
    Threads::Threads OpenSSL::Crypto nlohmann_json::nlohmann_json)
