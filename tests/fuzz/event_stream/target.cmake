qf_fuzz_target(event_stream SOURCES tests/fuzz/event_stream/fuzz_event_stream.cpp LIBS qf_sse)
