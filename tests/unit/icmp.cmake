qf_unit_test(icmp SOURCES tests/unit/icmp_test.cpp LIBS qf_icmp)
