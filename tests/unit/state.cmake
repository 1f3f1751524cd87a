qf_unit_test(state SOURCES tests/unit/state_test.cpp LIBS qf_state)
