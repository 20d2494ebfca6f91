# The page server's request reader. The library is instrumented too, so the
# fuzzer sees the coverage of the code under test, not only of the harness.
target_compile_options(pelvar_server_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
pelvar_add_fuzzer(request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/request_fuzz.cpp LIBS pelvar_server_core)
