# Fuzz targets of the settings file (common/settings.*).
pelvar_add_fuzzer(settings_fuzz SOURCES settings_fuzz.cpp LIBS pelvar_common)
pelvar_add_fuzzer(settings_rewrite_fuzz SOURCES settings_rewrite_fuzz.cpp LIBS pelvar_common)
# Seeds: ./build-fuzz/tests/fuzz/settings_fuzz NEW_CORPUS_DIR tests/fuzz/corpus/settings -max_total_time=600
