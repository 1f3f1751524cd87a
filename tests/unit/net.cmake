qf_unit_test(net SOURCES tests/unit/net_test.cpp LIBS qf_net)
