# The session packet receive path of the socket module.
brisca_add_fuzz(fuzz_session_packet ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_session_packet.cpp brisca_p2p_transport)
# The peer class's receive path: peer messages into a server and a client node.
brisca_add_fuzz(fuzz_peer_message ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_peer_message.cpp brisca_p2p_session)
target_sources(fuzz_peer_message PRIVATE ${PROJECT_SOURCE_DIR}/tests/p2p/session/support/session_fabric.cpp)
# The P2P server's credentials file.
brisca_add_fuzz(fuzz_credentials ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_credentials.cpp brisca_p2p_session)
