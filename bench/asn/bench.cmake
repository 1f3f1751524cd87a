# ASN table benchmark: `ninja bench_asn`, then bench/asn/run.sh. Not part of `all`.
add_executable(bench_asn EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/asn/asn_bench.cpp)
target_link_libraries(bench_asn PRIVATE qf_asn_data)
target_compile_features(bench_asn PRIVATE cxx_std_23)
