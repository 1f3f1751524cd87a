# The WebSocket request documents and their rules (pure).
qf_module(websocket_input
  SOURCES
    src/websocket/input.cpp
  LIBS
    qf_http_client)
