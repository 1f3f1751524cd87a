qf_fuzz_target(json LIBS qf_core)
