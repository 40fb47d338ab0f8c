// The socket library's address parsing (inet_pton, ntohl, in_addr, in6_addr)
// from the header each system keeps it in. Link ws2_32 on Windows.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
