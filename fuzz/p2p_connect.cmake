# The UDP4 driver's control packets and the connect records, as they arrive from the network.
brisca_add_fuzz(fuzz_udp4_control ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_udp4_control.cpp brisca_p2p_transport)
brisca_add_fuzz(fuzz_udp4_peer ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_udp4_peer.cpp brisca_p2p_transport)
