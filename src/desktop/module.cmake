# The desktop form of the shell (tray icon, window, vault transfer dialogs): the only module that
# uses Qt. Signals and slots are connected to lambdas, so no moc step is needed.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The icon's PNG sizes, placed in .rodata by an assembler file that includes them.
enable_language(ASM)
set(QF_ICON_DIR ${PROJECT_SOURCE_DIR}/resources/icons/hicolor)
set(QF_ICON_ASM ${CMAKE_BINARY_DIR}/generated/desktop/icons.S)
set(QF_ICON_ASM_TEXT "")
set(QF_ICON_FILES "")
foreach(size 16 24 32 48 64)
  set(png ${QF_ICON_DIR}/${size}x${size}/apps/quillforge-local-agent.png)
  list(APPEND QF_ICON_FILES ${png})
  string(APPEND QF_ICON_ASM_TEXT
    "    .section .rodata.qf_icon_${size}, \"a\", @progbits\n"
    "    .globl qf_icon_${size}_begin\n"
    "qf_icon_${size}_begin:\n"
    "    .incbin \"${png}\"\n"
    "    .globl qf_icon_${size}_end\n"
    "qf_icon_${size}_end:\n")
endforeach()
string(APPEND QF_ICON_ASM_TEXT "    .section .note.GNU-stack, \"\", @progbits\n")
file(CONFIGURE OUTPUT ${QF_ICON_ASM} CONTENT "${QF_ICON_ASM_TEXT}")
set_source_files_properties(${QF_ICON_ASM} PROPERTIES OBJECT_DEPENDS "${QF_ICON_FILES}")

qf_module(desktop
  SOURCES
    src/desktop/desktop_shell.cpp
    src/desktop/agent_window.cpp
    src/desktop/icon.cpp
    src/desktop/password_dialog.cpp
    src/desktop/vault_commands.cpp
  LIBS
    qf_state qf_shell qf_shell_settings qf_vault_transfer Qt6::Widgets)
target_sources(qf_desktop PRIVATE ${QF_ICON_ASM})
