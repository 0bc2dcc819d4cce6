# The DMR wire parsers, and the DMR runtime's datagram handler driven without a socket.
corvanta_fuzzer(fuzz_dmr_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmr_proto.cpp DEPS corvanta::dmr)
corvanta_fuzzer(fuzz_dmr_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmr_runtime.cpp DEPS corvanta::dmr)
