qf_unit_test(tls_certificate SOURCES tests/unit/tls_certificate_test.cpp LIBS qf_tls)
