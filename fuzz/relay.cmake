# What nodes send brisca-p2p-relay: request heads with their cookie, and tunnel frames.
brisca_add_fuzz(fuzz_relay_wire ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_relay_wire.cpp brisca_p2p_relay)
