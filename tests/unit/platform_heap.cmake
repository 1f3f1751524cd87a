qf_unit_test(platform_heap SOURCES tests/unit/platform_heap_test.cpp LIBS qf_platform_heap)
