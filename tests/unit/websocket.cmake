qf_unit_test(websocket SOURCES tests/unit/websocket_test.cpp LIBS qf_websocket_input)
