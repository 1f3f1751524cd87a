qf_unit_test(http_transport SOURCES tests/unit/http_transport_test.cpp LIBS qf_http_hop)
