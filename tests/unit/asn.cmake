# The parser and lookups against small tables written by the test itself.
qf_unit_test(asn SOURCES tests/unit/asn_test.cpp LIBS qf_asn)
# The table built into the program.
qf_unit_test(asn_embedded SOURCES tests/unit/asn_embedded_test.cpp LIBS qf_asn_data)
# The first lookup's resident memory, in a process of its own.
qf_unit_test(asn_embedded_memory SOURCES tests/unit/asn_embedded_memory_test.cpp LIBS qf_asn_data)
