qf_module(tls
  SOURCES
    src/tls/certificate.cpp
    src/tls/certificate_summary.cpp
    src/tls/client_config.cpp
  LIBS
    qf_core OpenSSL::SSL OpenSSL::Crypto)

# The built-in public roots: the Mozilla set of Debian's ca-certificates package, joined into one
# PEM text at configure time and placed in .rodata by an assembler file.
enable_language(ASM)
file(GLOB QF_MOZILLA_ROOTS /usr/share/ca-certificates/mozilla/*.crt)
list(SORT QF_MOZILLA_ROOTS)
if(NOT QF_MOZILLA_ROOTS)
  message(FATAL_ERROR "The ca-certificates package is needed for the built-in root certificates")
endif()
set(QF_ROOTS_PEM ${CMAKE_BINARY_DIR}/generated/tls/builtin_roots.pem)
set(QF_ROOTS_TEXT "")
foreach(f ${QF_MOZILLA_ROOTS})
  file(READ ${f} pem)
  string(APPEND QF_ROOTS_TEXT "${pem}\n")
endforeach()
file(CONFIGURE OUTPUT ${QF_ROOTS_PEM} CONTENT "${QF_ROOTS_TEXT}" @ONLY)
set(QF_ROOTS_ASM ${CMAKE_BINARY_DIR}/generated/tls/builtin_roots.S)
file(CONFIGURE OUTPUT ${QF_ROOTS_ASM} @ONLY CONTENT [[
#if defined(__ELF__)
    .section .rodata.qf_builtin_roots, "a", @progbits
#else
    .section .rdata$qf_builtin_roots,"dr"
#endif
    .globl qf_builtin_roots_begin
#if defined(__ELF__)
    .type qf_builtin_roots_begin, @object
#endif
qf_builtin_roots_begin:
    .incbin "@QF_ROOTS_PEM@"
    .globl qf_builtin_roots_end
qf_builtin_roots_end:
#if defined(__ELF__)
    .size qf_builtin_roots_begin, qf_builtin_roots_end - qf_builtin_roots_begin
    .section .note.GNU-stack, "", @progbits
#endif
]])
set_source_files_properties(${QF_ROOTS_ASM} PROPERTIES OBJECT_DEPENDS ${QF_ROOTS_PEM})
target_sources(qf_tls PRIVATE ${QF_ROOTS_ASM})

# TLS inspection of a host the page names (blocking, on the blocking pool).
qf_module(tls_inspect
  SOURCES
    src/tls/inspect.cpp
  LIBS
    qf_tls qf_tcp)
