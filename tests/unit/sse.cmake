qf_unit_test(sse SOURCES tests/unit/sse_test.cpp LIBS qf_sse)
