qf_module(policy SOURCES src/policy/target_policy.cpp LIBS qf_core)
