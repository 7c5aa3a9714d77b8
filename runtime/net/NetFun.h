// IPv4 socket helpers shared by the listener, the connector and the connection handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Sockets need no library start-up on this platform; kept for the servers' start-up calls.
void NetWSStartup();
void NetWSCleanup();

// "LOCALHOST", "." and "127.0.0.1" (any letter case) give "127.0.0.1" without a look-up;
// anything else goes through NetGetHostByName.
std::string NetResolveHost(std::string_view host);
// The first IPv4 address of host as dotted text; empty when the look-up fails or finds none.
std::string NetGetHostByName(std::string_view host);
// "", "." and "*_*" give 0 (any address); other text is read as a dotted IPv4 address the way
// inet_addr reads it (short forms such as "127.1", octal "010.0.0.1" and hex parts included) and
// gives its value in network byte order; text that is not an address gives kNetInvalidAddress.
constexpr uint32_t kNetInvalidAddress = 0xFFFFFFFFu;
uint32_t NetStrIP2Int(std::string_view ip);

// Dotted text of an IPv4 address in network byte order.
std::string NetIntToStrIP(uint32_t addr);
// The local / the peer's address and port of a socket; false (and empty, 0) on failure.
bool NetSocketLocalAddress(int s, std::string& host, int& port);
bool NetSocketPeerAddress(int s, std::string& host, int& port);
// Adds O_NONBLOCK, keeping the other flags.
bool NetSetNonBlocking(int s);
// Sends small frames at once: the send queue already gathers what is pending into one call, so
// waiting for the peer's acknowledgement would only add latency.
bool NetSetNoDelay(int s);

// The connection that takes a socket marks it on its thread, so the acceptor or connector that
// handed the socket over knows, when its owner's callback fails, whether the descriptor already
// belongs to a connection (and so must not be closed under it). NetTakeSocketMark answers the last
// mark of this thread and clears it (-1: none).
void NetMarkSocketTaken(int s);
int NetTakeSocketMark();

// The system's text for an error number (thread-safe).
std::string SysErrorMessage(int error);
// printf-style formatting into a std::string, for log lines.
std::string NetFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
