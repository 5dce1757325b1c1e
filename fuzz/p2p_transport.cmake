# Parsers of the P2P engine's foundation: OML documents, wire strings, address texts.
brisca_add_fuzz(fuzz_oml ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_oml.cpp brisca_p2p_transport)
brisca_add_fuzz(fuzz_wirestr ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_wirestr.cpp brisca_p2p_transport)
brisca_add_fuzz(fuzz_addr ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_addr.cpp brisca_p2p_transport)
