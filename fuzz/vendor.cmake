brisca_add_fuzz(fuzz_vendor_xml ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_vendor_xml.cpp brisca_streams)
brisca_add_fuzz(fuzz_vendor_link ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_vendor_link.cpp brisca_streams)
