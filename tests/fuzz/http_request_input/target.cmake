qf_fuzz_target(http_request_input SOURCES tests/fuzz/http_request_input/fuzz_http_request_input.cpp
  LIBS qf_http_client)
