# Strict JSON reader benchmark: `ninja bench_json`, then bench/json/run.sh. Not part of `all`.
add_executable(bench_json EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/json/json_bench.cpp)
target_link_libraries(bench_json PRIVATE qf_core)
target_compile_features(bench_json PRIVATE cxx_std_23)
