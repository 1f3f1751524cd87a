add_executable(quillforge-local-agent src/main/main.cpp)
target_link_libraries(quillforge-local-agent PRIVATE
  qf_server qf_server_frame qf_state qf_shell qf_shell_settings qf_desktop_loader qf_platform_instance
  qf_platform_limits qf_platform_process qf_url qf_vault_transfer_command
  CLI11::CLI11)
if(WIN32)
  # The icon, the manifest and the version record.
  enable_language(RC)
  target_sources(quillforge-local-agent PRIVATE ${PROJECT_SOURCE_DIR}/resources/windows/quillforge-local-agent.rc)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/resources/windows/quillforge-local-agent.rc PROPERTIES
    OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/resources/windows/quillforge-local-agent.ico;${PROJECT_SOURCE_DIR}/resources/windows/quillforge-local-agent.manifest")
else()
  # The desktop plugin resolves the agent's functions from the executable, and is built with it.
  set_target_properties(quillforge-local-agent PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(quillforge-local-agent quillforge-local-agent-desktop)
endif()
