# Which units may include the networking libraries and operating-system headers.
add_test(NAME layers COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh)
