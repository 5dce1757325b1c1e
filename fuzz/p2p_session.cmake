# The session packet receive path of the socket module.
brisca_add_fuzz(fuzz_session_packet ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_session_packet.cpp brisca_p2p_transport)
# The monitor's peer-message, relay-list and peer-info texts.
brisca_add_fuzz(fuzz_monitor_text ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_monitor_text.cpp brisca_p2p_session)
