# The Windows forms of the key protector, durable files and the file lock (run under Wine here).
if(WIN32)
  qf_unit_test(platform_windows SOURCES tests/unit/platform_windows_test.cpp LIBS qf_platform_keys)
endif()
