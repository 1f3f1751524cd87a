qf_unit_test(platform_codes SOURCES tests/unit/platform_codes_test.cpp LIBS qf_platform_codes)
