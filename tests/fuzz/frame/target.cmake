qf_fuzz_target(frame LIBS qf_server_reader qf_core)
