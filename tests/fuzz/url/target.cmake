qf_fuzz_target(url LIBS qf_url)
