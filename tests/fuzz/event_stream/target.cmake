qf_fuzz_target(event_stream LIBS qf_sse)
