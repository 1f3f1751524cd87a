qf_fuzz_target(json_shaped LIBS qf_core)
