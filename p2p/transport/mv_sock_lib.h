// Process-wide helpers the engine uses around its sockets: the socket
// library start and the resolution of address texts.
#pragma once
#include <cstdint>
#include <functional>

#include "p2p/transport/mv_addr.h"

// Keeps the five words of params (zeros when null); nothing interprets them.
// The system's sockets need no start here, so the result is always 1.
uint32_t mvSockLibStart(const uint32_t* params);
// The words the last mvSockLibStart kept (tests).
void mvSockLibParams(uint32_t out[5]);

// Resolves "host", "host:port", "[v6]:port" or the engine text form
// (four or more ':' and no brackets, read without any lookup) into out.
// kind: 0 IPv4, 1 IPv6, 2 either. isName (optional): 0 when the host was a
// numeric literal, 1 when it was a name. 1/0. A name is looked up within the
// engine's bound (mvEngineLookup); stop (optional) ends the look-up early.
uint32_t mvDomainToAddr(const char* text, uint32_t kind, MV_ADDR* out, uint32_t* isName,
                        const std::function<bool()>& stop = {});
