qf_fuzz_target(vault_record LIBS qf_vault)
