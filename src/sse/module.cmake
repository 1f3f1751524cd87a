qf_module(sse
  SOURCES
    src/sse/parser.cpp
  LIBS
    qf_core)
