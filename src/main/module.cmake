add_executable(quillforge-local-agent src/main/main.cpp)
target_link_libraries(quillforge-local-agent PRIVATE
  qf_server qf_server_frame qf_state qf_shell qf_shell_settings qf_desktop qf_platform_instance qf_url
  qf_vault_transfer_command
  CLI11::CLI11)
