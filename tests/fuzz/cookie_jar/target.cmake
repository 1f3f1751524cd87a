qf_fuzz_target(cookie_jar SOURCES tests/fuzz/cookie_jar/fuzz_cookie_jar.cpp LIBS qf_cookies)
