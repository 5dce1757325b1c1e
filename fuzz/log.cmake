brisca_add_fuzz(fuzz_logcfg ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_logcfg.cpp brisca_util)
