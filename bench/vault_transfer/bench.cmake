# Vault export and import benchmark: `ninja bench_vault_transfer`, then bench/vault_transfer/run.sh.
add_executable(bench_vault_transfer EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/vault_transfer/transfer_bench.cpp)
target_link_libraries(bench_vault_transfer PRIVATE qf_vault_transfer)
