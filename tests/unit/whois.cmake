qf_unit_test(whois SOURCES tests/unit/whois_test.cpp LIBS qf_whois)
