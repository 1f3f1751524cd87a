qf_unit_test(dns SOURCES tests/unit/dns_test.cpp LIBS qf_dns)
