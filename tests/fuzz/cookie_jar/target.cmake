qf_fuzz_target(cookie_jar LIBS qf_cookies)
