# The registry store file of the platform layer.
brisca_add_fuzz(fuzz_registry_store ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_registry_store.cpp brisca-platform)
