# The session packet receive path of the socket module.
brisca_add_fuzz(fuzz_session_packet ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_session_packet.cpp brisca_p2p_transport)
