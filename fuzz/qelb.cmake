# The QELB packet parser, the stream de-framer fed in arbitrary chunks, the runtime's packet
# handler driven without sockets, and the WebSocket upgrade and frame reader.
corvanta_fuzzer(fuzz_qelb_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/qelb_proto.cpp DEPS corvanta::qelb)
corvanta_fuzzer(fuzz_qelb_deframer SOURCES ${CMAKE_CURRENT_LIST_DIR}/qelb_deframer.cpp DEPS corvanta::qelb)
corvanta_fuzzer(fuzz_qelb_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/qelb_runtime.cpp DEPS corvanta::qelb)
corvanta_fuzzer(fuzz_qelb_websocket SOURCES ${CMAKE_CURRENT_LIST_DIR}/qelb_websocket.cpp DEPS corvanta::qelb)
