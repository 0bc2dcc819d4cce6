# The M17 wire parsers and callsign codec.
corvanta_fuzzer(fuzz_m17_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/m17_proto.cpp DEPS corvanta::m17)
