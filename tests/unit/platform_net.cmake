qf_unit_test(platform_net SOURCES tests/unit/platform_net_test.cpp LIBS qf_platform_net)
