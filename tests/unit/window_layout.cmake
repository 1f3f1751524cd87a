qf_unit_test(window_layout SOURCES tests/unit/window_layout_test.cpp LIBS qf_core)
