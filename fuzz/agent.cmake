# The local relay agent's reply datagram.
brisca_add_fuzz(fuzz_agent_reply ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_agent_reply.cpp brisca_util)
