#pragma once

// The system's handles of open files and sockets, each owned by one object
// that closes it. On POSIX both are file descriptors; on Windows a file (or
// another kernel object, such as a mutex) is a HANDLE and a socket a SOCKET,
// each with its own closing call.

#include <cstdint>
#include <utility>

#include "common/unique_fd.h"

namespace pelvar {

#ifdef _WIN32

using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};

// closesocket, CloseHandle: defined in common/windows/native_handles.cpp,
// so that no header needs <windows.h>.
void CloseNativeSocket(NativeSocket socket) noexcept;
void CloseNativeHandle(void* handle) noexcept;

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(NativeSocket socket) noexcept : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  NativeSocket get() const noexcept { return socket_; }
  bool valid() const noexcept { return socket_ != kNoSocket; }
  explicit operator bool() const noexcept { return valid(); }
  NativeSocket release() noexcept { return std::exchange(socket_, kNoSocket); }
  void reset(NativeSocket socket = kNoSocket) noexcept {
    if (valid()) CloseNativeSocket(socket_);
    socket_ = socket;
  }

 private:
  NativeSocket socket_ = kNoSocket;
};

// A HANDLE; null and INVALID_HANDLE_VALUE both mean none.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(void* handle) noexcept : handle_(handle) {}
  UniqueFile(UniqueFile&& other) noexcept : handle_(other.release()) {}
  UniqueFile& operator=(UniqueFile&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  void* get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != nullptr && handle_ != kInvalid(); }
  explicit operator bool() const noexcept { return valid(); }
  void* release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(void* handle = nullptr) noexcept {
    if (valid()) CloseNativeHandle(handle_);
    handle_ = handle;
  }

 private:
  static void* kInvalid() noexcept { return reinterpret_cast<void*>(~std::uintptr_t{0}); }
  void* handle_ = nullptr;
};

#else

using NativeSocket = int;
using UniqueSocket = UniqueFd;
using UniqueFile = UniqueFd;

#endif

}  // namespace pelvar
