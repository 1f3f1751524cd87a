qf_unit_test(cookies SOURCES tests/unit/cookies_test.cpp LIBS qf_cookies)
