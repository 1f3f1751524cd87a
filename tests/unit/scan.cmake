qf_unit_test(scan SOURCES tests/unit/scan_test.cpp LIBS qf_scan)
