qf_unit_test(vault_transfer SOURCES tests/unit/vault_transfer_test.cpp LIBS qf_vault_transfer)
