/*
 * Windows closing of socket and handle values, through closesocket and CloseHandle, ignoring their
 * results.
 */
#include "common/native_handles.h"

#include <winsock2.h>
#include <windows.h>

namespace pelvar {

void CloseNativeSocket(NativeSocket socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

void CloseNativeHandle(void* handle) noexcept { ::CloseHandle(handle); }

}  // namespace pelvar
