# The socket process's datagram receive path: classification and relay header.
brisca_add_fuzz(fuzz_socket_datagram ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_socket_datagram.cpp brisca_p2p_transport)
