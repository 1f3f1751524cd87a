# The helper of the Windows black-box tests that reads and drives the agent's windows.
add_executable(window_probe ${PROJECT_SOURCE_DIR}/tests/e2e/windows/window_probe.cpp)
target_link_libraries(window_probe PRIVATE user32 shell32)
