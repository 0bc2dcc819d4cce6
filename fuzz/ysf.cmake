# The YSF wire parser and builders, and the YSF runtime's datagram handler driven without a socket.
corvanta_fuzzer(fuzz_ysf_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/ysf_proto.cpp DEPS corvanta::ysf)
corvanta_fuzzer(fuzz_ysf_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/ysf_runtime.cpp DEPS corvanta::ysf)
