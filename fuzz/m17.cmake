# The M17 wire parsers and callsign codec.
corvanta_fuzzer(fuzz_m17_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/m17_proto.cpp DEPS corvanta::m17)
# The M17 runtime's datagram handler driven without a socket.
corvanta_fuzzer(fuzz_m17_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/m17_runtime.cpp DEPS corvanta::m17)
