# libFuzzer targets, built with clang in their own build tree (scripts/fuzz.sh). Each target is a
# directory tests/fuzz/<name>/ holding fuzz_<name>.cpp, a small seed corpus in corpus/ and
# target.cmake, which calls
#   qf_fuzz_target(<name> [SOURCES files relative to that directory] LIBS qf_<module> ...)
# SOURCES defaults to fuzz_<name>.cpp. `ninja fuzz_targets` builds them all.
add_custom_target(fuzz_targets)

function(qf_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SOURCES)
    set(F_SOURCES fuzz_${name}.cpp)
  endif()
  list(TRANSFORM F_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/fuzz)
  add_dependencies(fuzz_targets fuzz_${name})
endfunction()

file(GLOB QF_FUZZ_TARGET_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*/target.cmake)
list(SORT QF_FUZZ_TARGET_FILES)
foreach(f ${QF_FUZZ_TARGET_FILES})
  include(${f})
endforeach()
