# The session packet receive path of the socket module.
brisca_add_fuzz(fuzz_session_packet ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_session_packet.cpp brisca_p2p_transport)
# The peer class's receive path: peer messages into a server and a client node.
brisca_add_fuzz(fuzz_peer_message ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_peer_message.cpp brisca_p2p_session)
target_sources(fuzz_peer_message PRIVATE ${PROJECT_SOURCE_DIR}/tests/p2p/session/support/session_fabric.cpp)
# The monitor's peer-message, relay-list and peer-info texts.
brisca_add_fuzz(fuzz_monitor_text ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_monitor_text.cpp brisca_p2p_session)
# The group class's receive path: group messages into a master and a member.
brisca_add_fuzz(fuzz_group_message ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_group_message.cpp brisca_p2p_session)
target_sources(fuzz_group_message PRIVATE ${PROJECT_SOURCE_DIR}/tests/p2p/session/support/session_fabric.cpp)
# The P2P server's credentials file.
brisca_add_fuzz(fuzz_credentials ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_credentials.cpp brisca_p2p_session)
