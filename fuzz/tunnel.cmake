# What relays and proxies send down a tunnel: heads and frames.
brisca_add_fuzz(fuzz_tunnel_stream ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tunnel_stream.cpp brisca_p2p_transport)
