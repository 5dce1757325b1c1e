# Host-name resolution: the dynamic-DNS lookup answer.
brisca_add_fuzz(fuzz_ddns_answer ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ddns_answer.cpp brisca_util)
