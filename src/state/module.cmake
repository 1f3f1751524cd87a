qf_module(state
  SOURCES
    src/state/state.cpp
  LIBS
    qf_core qf_policy)
