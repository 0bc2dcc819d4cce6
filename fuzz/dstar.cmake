# The D-STAR wire parsers.
corvanta_fuzzer(fuzz_dstar_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/dstar_proto.cpp DEPS corvanta::dstar)
