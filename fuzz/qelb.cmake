# The QELB packet parser and the stream de-framer fed in arbitrary chunks.
corvanta_fuzzer(fuzz_qelb_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/qelb_proto.cpp DEPS corvanta::qelb)
corvanta_fuzzer(fuzz_qelb_deframer SOURCES ${CMAKE_CURRENT_LIST_DIR}/qelb_deframer.cpp DEPS corvanta::qelb)
