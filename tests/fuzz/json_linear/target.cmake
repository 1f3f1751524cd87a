qf_fuzz_target(json_linear LIBS qf_core)
