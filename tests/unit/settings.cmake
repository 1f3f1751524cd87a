# GLib reads the written autostart entry back the way desktop sessions do.
pkg_check_modules(SETTINGS_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
qf_unit_test(settings SOURCES tests/unit/settings_test.cpp LIBS qf_shell_settings PkgConfig::SETTINGS_TEST_GLIB)
