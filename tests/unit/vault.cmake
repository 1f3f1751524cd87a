qf_unit_test(vault SOURCES tests/unit/vault_test.cpp LIBS qf_vault)

# The Secret Service protector against a real gnome-keyring in a private session bus.
find_program(QF_DBUS_RUN_SESSION dbus-run-session)
find_program(QF_GNOME_KEYRING gnome-keyring-daemon)
if(QF_DBUS_RUN_SESSION AND QF_GNOME_KEYRING)
  add_test(NAME vault_secret_service
    COMMAND ${PROJECT_SOURCE_DIR}/tests/unit/with_keyring.sh $<TARGET_FILE:test_vault>
            --gtest_filter=SecretServiceProtector.WrapsTheKeyWithAKeyringItem)
  set_tests_properties(vault_secret_service PROPERTIES WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endif()
