qf_unit_test(tls_inspect SOURCES tests/unit/tls_inspect_test.cpp LIBS qf_tls_inspect)
