# asn.lookup: the table parser, the request and the answer (no table data).
qf_module(asn
  SOURCES
    src/asn/table.cpp
    src/asn/lookup.cpp
  LIBS
    qf_core)

# The table built into the program, as its own library so that only the agent and the
# tests of the real table carry its 11 MB. The bytes are placed in .rodata by an assembler
# file that includes data/asn_table.bin, rebuilt whenever that file changes.
enable_language(ASM)
set(QF_ASN_TABLE_FILE ${PROJECT_SOURCE_DIR}/data/asn_table.bin)
set(QF_ASN_TABLE_ASM ${CMAKE_BINARY_DIR}/generated/asn/asn_table.S)
file(CONFIGURE OUTPUT ${QF_ASN_TABLE_ASM} @ONLY CONTENT [[
#if defined(__ELF__)
    .section .rodata.qf_asn_table, "a", @progbits
#else
    .section .rdata$qf_asn_table,"dr"
#endif
    .balign 16
    .globl qf_asn_table_begin
#if defined(__ELF__)
    .type qf_asn_table_begin, @object
#endif
qf_asn_table_begin:
    .incbin "@QF_ASN_TABLE_FILE@"
    .globl qf_asn_table_end
qf_asn_table_end:
#if defined(__ELF__)
    .size qf_asn_table_begin, qf_asn_table_end - qf_asn_table_begin
    .section .note.GNU-stack, "", @progbits
#endif
]])
set_source_files_properties(${QF_ASN_TABLE_ASM} PROPERTIES OBJECT_DEPENDS ${QF_ASN_TABLE_FILE})
add_library(qf_asn_data STATIC ${QF_ASN_TABLE_ASM} ${PROJECT_SOURCE_DIR}/src/asn/embedded.cpp)
target_link_libraries(qf_asn_data PUBLIC qf_asn)
