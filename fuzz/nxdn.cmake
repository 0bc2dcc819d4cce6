# The NXDN wire parser and builders, and the NXDN runtime's datagram handler driven without a socket.
corvanta_fuzzer(fuzz_nxdn_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/nxdn_proto.cpp DEPS corvanta::nxdn)
corvanta_fuzzer(fuzz_nxdn_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/nxdn_runtime.cpp DEPS corvanta::nxdn)
