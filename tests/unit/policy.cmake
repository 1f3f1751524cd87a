qf_unit_test(policy SOURCES tests/unit/policy_test.cpp LIBS qf_policy)
