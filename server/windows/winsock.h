#pragma once

// Winsock for the page server's sockets: started once per process.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "common/native_handles.h"

namespace pelvar::server::windows {

// Starts Winsock 2.2 once; throws std::runtime_error when the system refuses.
void StartWinsock();

inline SOCKET Native(NativeSocket socket) { return static_cast<SOCKET>(socket); }

// Waits until `socket` is readable (or writable) or `timeout` passes; false
// at the time-out. Readiness includes errors and a closed peer, which the
// next call on the socket reports. SOCKET_ERROR's code in `error` otherwise.
bool WaitReady(NativeSocket socket, bool for_writing, std::chrono::milliseconds timeout, int& error);

}  // namespace pelvar::server::windows
