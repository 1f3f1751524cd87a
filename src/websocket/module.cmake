# The WebSocket request documents, events and command queue (pure).
qf_module(websocket_input
  SOURCES
    src/websocket/input.cpp
    src/websocket/events.cpp
    src/websocket/commands.cpp
  LIBS
    qf_http_client qf_secrets)

# The sessions: the one unit with Beast's WebSocket templates.
qf_module(websocket
  SOURCES
    src/websocket/session.cpp
  LIBS
    qf_websocket_input qf_http_transport)
