qf_unit_test(url SOURCES tests/unit/url_test.cpp LIBS qf_url nlohmann_json::nlohmann_json)
