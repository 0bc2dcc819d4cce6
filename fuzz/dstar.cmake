# The D-STAR wire parsers.
corvanta_fuzzer(fuzz_dstar_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/dstar_proto.cpp DEPS corvanta::dstar)
# The D-STAR runtime's datagram handler driven without a socket.
corvanta_fuzzer(fuzz_dstar_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/dstar_runtime.cpp DEPS corvanta::dstar)
