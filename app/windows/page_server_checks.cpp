// The listening check on Windows: the TCP listener tables of IPv4 and IPv6
// with each socket's owning process, the counterpart of /proc/PID/net/tcp.
#include "app/page_server_checks.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <vector>

namespace pelvar::app {

namespace {

// The owning process ids of the sockets that listen on `port` in the table
// of `family` (AF_INET, AF_INET6); none when the table cannot be had.
template <typename Table>
void AddListenerOwners(ULONG family, std::uint16_t port, std::vector<DWORD>& owners) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size > 0 ? size : 1);
    result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) return;
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // The port is in network order in the low 16 bits.
    if (::ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) {
      owners.push_back(table->table[i].dwOwningPid);
    }
  }
}

// The owners of every socket listening on `port`, one entry per socket.
std::vector<DWORD> ListenerOwners(std::uint16_t port) {
  std::vector<DWORD> owners;
  AddListenerOwners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, owners);
  AddListenerOwners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, owners);
  return owners;
}

}  // namespace

bool ProcessListensOn(ProcessId pid, std::uint16_t port) {
  const auto owners = ListenerOwners(port);
  return pid > 0 && std::find(owners.begin(), owners.end(), static_cast<DWORD>(pid)) != owners.end();
}

bool OthersListenOn(ProcessId pid, std::uint16_t port) {
  const auto owners = ListenerOwners(port);
  const auto own = std::count(owners.begin(), owners.end(), static_cast<DWORD>(pid));
  return pid > 0 && own > 0 && static_cast<std::size_t>(own) < owners.size();
}

std::string SignalDescription(int) { return {}; }

}  // namespace pelvar::app
