brisca_add_fuzz(fuzz_sdp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sdp.cpp brisca_streams)
