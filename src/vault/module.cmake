qf_module(vault
  SOURCES
    src/vault/store.cpp
    src/vault/endpoints.cpp
  LIBS
    qf_core qf_crypto qf_platform_keys qf_secrets qf_tls OpenSSL::Crypto)

if(NOT TARGET PkgConfig::ARGON2)
  pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
endif()
qf_module(vault_transfer
  SOURCES
    src/vault/transfer.cpp
  LIBS
    qf_vault qf_secrets qf_tls qf_url PkgConfig::ARGON2)

qf_module(vault_transfer_command
  SOURCES
    src/vault/transfer_command.cpp
  LIBS
    qf_vault_transfer qf_platform_console)
