// The listening check on Windows: the TCP listener tables of IPv4 and IPv6
// with each socket's owning process, the counterpart of /proc/PID/net/tcp.
// A dual-stack socket is listed once, in the IPv6 table.
#include "app/page_server_checks.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "common/native_handles.h"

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

bool Runs(ProcessId pid) {
  const UniqueFile process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// The listeners on the port, and those of them that `pid` holds. Process id
// 0 is the system idle process, which holds no socket: a table that gives 0
// for a listener does not tell its owners (wine 8 gives 0 for every
// socket). Then a process that still runs is taken to hold one of them,
// as the page server holds its one socket; a second one is another's.
struct PortListeners {
  std::size_t all = 0;
  std::size_t of_process = 0;
};

PortListeners ListenersOn(ProcessId pid, std::uint16_t port) {
  PortListeners listeners;
  if (pid <= 0) return listeners;
  const auto owners = ListenerOwners(port);
  listeners.all = owners.size();
  listeners.of_process = static_cast<std::size_t>(std::count(owners.begin(), owners.end(), static_cast<DWORD>(pid)));
  const bool owners_unknown = std::count(owners.begin(), owners.end(), DWORD{0}) > 0;
  if (listeners.of_process == 0 && owners_unknown && Runs(pid)) listeners.of_process = 1;
  return listeners;
}

}  // namespace

bool ProcessListensOn(ProcessId pid, std::uint16_t port) { return ListenersOn(pid, port).of_process > 0; }

bool OthersListenOn(ProcessId pid, std::uint16_t port) {
  const PortListeners listeners = ListenersOn(pid, port);
  return listeners.of_process > 0 && listeners.all > listeners.of_process;
}

std::string SignalDescription(int) { return {}; }

}  // namespace pelvar::app
