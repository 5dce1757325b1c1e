# The URL user-part splitter with the log scrubber.
brisca_add_fuzz(fuzz_url_user_part ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_url_user_part.cpp brisca_control)
