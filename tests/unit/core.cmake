qf_unit_test(core SOURCES tests/unit/core_test.cpp LIBS qf_core)
