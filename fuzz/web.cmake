# What the web server decodes from a request: the target through the router and the middleware
# chain, JSON bodies through the strict binder, cookies, session tokens and forwarding headers.
corvanta_fuzzer(fuzz_web_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_request.cpp DEPS corvanta::web)
# The web form of JSON answers: the one-walk writer against nlohmann's text and the escape pass.
corvanta_fuzzer(fuzz_json_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp DEPS corvanta::web)
