# The page server's request reader.
pelvar_add_fuzzer(request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/request_fuzz.cpp LIBS pelvar_server_core)
# Seeds (the first byte and the next up to 7 choose how the bytes are cut into reads):
#   ./build-fuzz/tests/fuzz/request_fuzz NEW_CORPUS_DIR tests/fuzz/corpus/request -max_total_time=600
