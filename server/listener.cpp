#include "server/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "server/server_error.h"

namespace pelvar::server {

namespace {

constexpr int kListenBacklog = 5;

// The stack of a connection thread. Serving a request needs a few dozen KiB
// at most (a 16 KiB receive buffer is the biggest item); the size is only
// reserved address space, and only touched pages count as memory, so
// thousands of waiting connections stay cheap. Sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStackBytes = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kConnectionStackBytes = 1024 * 1024;
#else
constexpr std::size_t kConnectionStackBytes = 128 * 1024;
#endif
#else
constexpr std::size_t kConnectionStackBytes = 128 * 1024;
#endif

// How long the accept loop pauses when the process is out of descriptors or
// memory, before it tries again.
constexpr int kResourcePauseMilliseconds = 10;

struct ServingContext {
  const RouteTable* routes;
  RequestLog* log;
  const ConnectionLimits* limits;
};

struct ConnectionJob {
  UniqueFd socket;
  ServingContext context;
};

void* RunConnection(void* argument) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(argument));
  ServeConnection(std::move(job->socket), *job->context.routes, *job->context.log, *job->context.limits);
  return nullptr;
}

class DetachedThreadAttributes {
 public:
  DetachedThreadAttributes() {
    if (::pthread_attr_init(&attributes_) != 0 ||
        ::pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED) != 0 ||
        ::pthread_attr_setstacksize(&attributes_, kConnectionStackBytes) != 0) {
      throw SocketSetupError("Cannot prepare connection threads");
    }
  }
  ~DetachedThreadAttributes() { ::pthread_attr_destroy(&attributes_); }
  DetachedThreadAttributes(const DetachedThreadAttributes&) = delete;
  DetachedThreadAttributes& operator=(const DetachedThreadAttributes&) = delete;
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

// Errors of accept() that concern one connection or a passing shortage, not
// the listening socket: Linux passes pending network errors of the new
// connection on through accept().
bool IsPassingAcceptError(int error_number) {
  switch (error_number) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET: return true;
    default: return false;
  }
}

bool IsShortageError(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

// Hands the connection to a thread of its own; when none can be started
// the connection is closed and the failure logged.
void StartConnectionThread(UniqueFd socket, const ServingContext& context, const DetachedThreadAttributes& attributes,
                           RequestLog& log) noexcept {
  try {
    auto job = std::make_unique<ConnectionJob>(ConnectionJob{std::move(socket), context});
    pthread_t thread;
    const int error_number = ::pthread_create(&thread, attributes.get(), RunConnection, job.get());
    if (error_number != 0) {
      log.RequestError(error_kind::kThread, "Cannot start a thread for the connection: " + SystemReason(error_number));
      return;  // the job's socket closes here
    }
    job.release();  // the thread owns it now
  } catch (const std::exception& error) {
    log.RequestError(error_kind::kThread, std::string("Cannot start a thread for the connection: ") + error.what());
  }
}

}  // namespace

UniqueFd Listen(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw SocketSetupError("Creation of socket failed: " + SystemReason(errno));
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw SocketSetupError("Setting socket options failed: " + SystemReason(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SocketSetupError("Binding of socket failed: " + std::to_string(port));
  }
  if (::listen(socket.get(), kListenBacklog) != 0) {
    throw SocketSetupError("Listening on socket failed: " + SystemReason(errno));
  }
  return socket;
}

std::uint16_t BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void AcceptConnections(int listener, const RouteTable& routes, RequestLog& log, const ConnectionLimits& limits) {
  const DetachedThreadAttributes attributes;
  const ServingContext context{&routes, &log, &limits};
  bool short_of_resources = false;
  while (true) {
    // Non-blocking, so every wait of the connection is bounded by its time-outs.
    UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) {
      const int error_number = errno;
      if (IsPassingAcceptError(error_number)) continue;
      if (IsShortageError(error_number)) {
        if (!short_of_resources) {
          log.RequestError(error_kind::kSocket, "Accepting a connection failed: " + SystemReason(error_number));
          short_of_resources = true;
        }
        ::poll(nullptr, 0, kResourcePauseMilliseconds);
        continue;
      }
      throw SocketSetupError("Accepting a connection failed: " + SystemReason(error_number));
    }
    short_of_resources = false;

    StartConnectionThread(std::move(socket), context, attributes, log);
  }
}

void RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace pelvar::server
