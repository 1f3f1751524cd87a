qf_unit_test(tcp SOURCES tests/unit/tcp_test.cpp LIBS qf_tcp)
