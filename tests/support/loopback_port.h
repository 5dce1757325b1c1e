// A port on 127.0.0.1 with nobody behind it (bound once by the kernel's choice, then closed).
#pragma once
#include <sys/socket.h>

#include <cstdint>

namespace brisca::test {
uint16_t UnusedLoopbackPort(int socketType = SOCK_STREAM);
}
