# The P25 wire parser and builders, and the P25 runtime's datagram handler driven without a socket.
corvanta_fuzzer(fuzz_p25_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/p25_proto.cpp DEPS corvanta::p25)
corvanta_fuzzer(fuzz_p25_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/p25_runtime.cpp DEPS corvanta::p25)
