qf_unit_test(http_client SOURCES tests/unit/http_client_test.cpp LIBS qf_http_client)
