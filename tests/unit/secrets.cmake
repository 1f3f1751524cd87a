qf_unit_test(secrets SOURCES tests/unit/secrets_test.cpp LIBS qf_secrets)
