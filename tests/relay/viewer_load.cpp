/*
 * Simulates viewers that fetch the page, the picture and the memo over loopback HTTP/1.1, all from
 * one thread, and hashes each body with a streaming 64-bit hash. Run sets up each Viewer's
 * schedule and then loops. Idle viewers that are due go through StartNext and Send, and epoll
 * events, keyed by the viewer's index, drive Handle through connecting, sending and reading.
 * Receive splits the head from the body, and ParseHead reads the status and the framing. Every
 * request ends in Done or Fail, and both go through Finish, which records the ViewerAnswer and may
 * queue the memo.
 */
#include "tests/relay/viewer_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

#include "common/unique_fd.h"

namespace pelvar::test {

// ---- ContentHash ---------------------------------------------------------------

void ContentHash::Mix(std::uint64_t word) {
  // Folds one word into the state by xor and multiply, then xors the high bits down so later words
  // also reach the low bits.
  state_ ^= word;
  state_ *= 0x100000001B3ull;
  state_ ^= state_ >> 29;
}

// Words are cut from the byte stream in order, so the result does not depend on how the bytes were
// split across calls. Example: with 3 bytes pending, a 10-byte call uses 5 bytes to complete and
// mix a word, and leaves 5 pending.
void ContentHash::Add(std::string_view bytes) {
  length_ += bytes.size();
  std::size_t at = 0;
  // The pending_size_ > 0 test skips this when nothing is left over, so an aligned call goes
  // straight to whole words.
  while (pending_size_ > 0 && pending_size_ < 8 && at < bytes.size()) {
    pending_[pending_size_++] = static_cast<unsigned char>(bytes[at++]);
  }
  if (pending_size_ == 8) {
    std::uint64_t word;
    std::memcpy(&word, pending_, 8);
    Mix(word);
    pending_size_ = 0;
  }
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    Mix(word);
  }
  while (at < bytes.size()) pending_[pending_size_++] = static_cast<unsigned char>(bytes[at++]);
}

// Works on a copy, so Add may go on after a Value call. The tail is zero-padded, and the total
// length is mixed last, so "a" and "a\0" hash differently.
std::uint64_t ContentHash::Value() const {
  ContentHash last = *this;
  std::uint64_t word = 0;
  std::memcpy(&word, pending_, pending_size_);
  last.Mix(word);
  last.Mix(length_);
  return last.state_;
}

std::uint64_t HashOf(std::string_view bytes) {
  ContentHash hash;
  hash.Add(bytes);
  return hash.Value();
}

// The request paths of the three kinds of request; "?" is returned only for a value outside the
// enum.
const char* PathName(ViewerPath path) {
  switch (path) {
    case ViewerPath::kPage:
      return "/";
    case ViewerPath::kPicture:
      return "/desktop.jpg";
    case ViewerPath::kMemo:
      return "/memo.txt";
  }
  return "?";
}

namespace {

using namespace std::chrono_literals;

// A head that grows past this without its blank line fails the request.
constexpr std::size_t kHeadLimit = 64 * 1024;

// One simulated viewer: its schedule, its connection and the request under way.
struct Viewer {
  int id = 0;
  UniqueFd fd;
  // kIdle means no request is under way; Handle and the loop in Run branch on the other three
  // states.
  enum class State { kIdle, kConnecting, kSending, kReading } state = State::kIdle;
  bool connection_idle = false;  // a kept-alive connection waits for the next request

  // Set by Run when options ask for the page, and cleared once the page request starts.
  bool page_pending = false;
  bool memo_pending = false;
  // The earliest start of the next picture request, measured from the start of the previous one.
  LoadClock::time_point next_picture_at;
  // The memo is queued after the first picture request that finishes at or after this time.
  LoadClock::time_point memo_due_at;
  // Bumped before each picture or memo request, so every query differs from the ones before.
  std::uint64_t counter = 0;

  // The request under way.
  ViewerAnswer answer;
  std::string request;
  // Bytes of request already written; a partial send resumes from here on the next EPOLLOUT.
  std::size_t sent = 0;
  bool reused = false;     // sent on a kept-alive connection
  bool got_bytes = false;  // something came back on this connection
  LoadClock::time_point deadline;
  std::string head;
  bool head_done = false;
  // Empty when the head had no Content-Length; the body then ends only when the connection closes.
  std::optional<std::uint64_t> content_length;
  bool server_closes = false;
  ContentHash hash;
  // The first two and the last two body bytes, kept across chunks for the JPEG marker check in
  // Done.
  unsigned char first[2] = {};
  unsigned char last[2] = {};
};

class Load {
 public:
  // Example: an interval of 1000 ms gives a memo every 5 s and 15 s to answer; an interval of 10 s
  // gives 10 s and 40 s.
  explicit Load(const ViewerLoadOptions& options)
      : options_(options),
        memo_every_(std::max<std::chrono::milliseconds>(5s, options.interval)),
        answer_within_(std::max<std::chrono::milliseconds>(15s, 4 * options.interval)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        buffer_(256 * 1024) {
    if (!epoll_) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A few hundred viewers hold as many connections.
    rlimit limit{};
    // Raises the soft descriptor limit to the hard one; a failure is ignored and the run goes on
    // with the old limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  std::vector<ViewerAnswer> Run() {
    const auto start = LoadClock::now();
    end_ = start + options_.duration;
    std::mt19937 random(std::random_device{}());
    // A uniform offset in [0, interval-1] ms spreads the viewers' first requests over the first
    // interval; RunViewerLoad has already rejected an interval of zero or less.
    std::uniform_int_distribution<long> offset(0, options_.interval.count() - 1);
    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    viewers_.resize(static_cast<std::size_t>(options_.viewers));
    for (std::size_t i = 0; i < viewers_.size(); ++i) {
      Viewer& viewer = viewers_[i];
      viewer.id = static_cast<int>(i);
      viewer.page_pending = options_.load_page;
      viewer.next_picture_at = start + std::chrono::milliseconds(offset(random));
      // Equal to the first picture time, so the memo follows the viewer's first picture request.
      viewer.memo_due_at = viewer.next_picture_at;
      // Viewer i starts from the wall-clock milliseconds plus i*100000, so different viewers send
      // different queries.
      viewer.counter = static_cast<std::uint64_t>(wall_ms.count()) + i * 100000;  // as the page: from its load time
    }

    std::vector<epoll_event> events(512);
    while (true) {
      const auto now = LoadClock::now();
      // Once the duration has passed or stop is set, idle viewers start nothing more and busy ones
      // are allowed to finish.
      const bool running = now < end_ && !(options_.stop && options_.stop->load());
      bool busy = false;
      // The wait is capped at 20 ms; a time-out is found only by this loop, so it shows within
      // about that long after the deadline.
      auto wake = now + 20ms;
      for (Viewer& viewer : viewers_) {
        if (viewer.state == Viewer::State::kIdle) {
          if (!running) continue;
          if (viewer.page_pending || viewer.memo_pending || viewer.next_picture_at <= now) {
            StartNext(viewer, now);
          } else {
            wake = std::min(wake, viewer.next_picture_at);
          }
        }
        if (viewer.state != Viewer::State::kIdle) {
          busy = true;
          if (now >= viewer.deadline) {
            Fail(viewer, "no answer within " + std::to_string(answer_within_.count()) + " ms");
          } else {
            wake = std::min(wake, viewer.deadline);
          }
        }
      }
      // Leaves only when no new request may start and no viewer has one under way.
      if (!running && !busy) break;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - LoadClock::now());
      const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(std::clamp<long>(wait.count(), 0, 20)));
      if (count < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
      }
      // data.u32 holds the viewer's id, which is its index in viewers_.
      for (int i = 0; i < count; ++i) Handle(viewers_[events[i].data.u32], events[i].events);
    }
    return std::move(answers_);
  }

 private:
  // The order of priority is page, then memo, then picture. A picture request moves
  // next_picture_at one interval past its own start, so a slow answer makes the next picture due
  // at once.
  void StartNext(Viewer& viewer, LoadClock::time_point now) {
    ViewerPath path;
    if (viewer.page_pending) {
      path = ViewerPath::kPage;
      viewer.page_pending = false;
    } else if (viewer.memo_pending) {
      path = ViewerPath::kMemo;
      viewer.memo_pending = false;
    } else {
      path = ViewerPath::kPicture;
      viewer.next_picture_at = now + options_.interval;
    }
    viewer.answer = ViewerAnswer{};
    viewer.answer.viewer = viewer.id;
    viewer.answer.path = path;
    viewer.answer.started = now;
    viewer.deadline = now + answer_within_;
    std::string target = PathName(path);
    // Only the page goes without the counting query.
    if (path != ViewerPath::kPage) target += "?" + std::to_string(++viewer.counter);
    viewer.request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options_.port) +
                     "\r\nUser-Agent: pelvar-viewer-load\r\nAccept: */*\r\n" +
                     (options_.keep_alive ? "" : "Connection: close\r\n") + "\r\n";
    Send(viewer);
  }

  // Sends the request on the kept-alive connection, or on a new one.
  void Send(Viewer& viewer) {
    // Resets the state of each attempt but keeps answer and deadline, because Broken calls this
    // again for a second attempt of the same request.
    viewer.sent = 0;
    viewer.got_bytes = false;
    viewer.head.clear();
    viewer.head_done = false;
    viewer.content_length.reset();
    viewer.server_closes = !options_.keep_alive;
    viewer.hash = ContentHash{};
    // A connection is reused only when it is open and a previous Done left it idle.
    viewer.reused = viewer.fd.valid() && viewer.connection_idle;
    viewer.connection_idle = false;
    if (viewer.reused) {
      viewer.state = Viewer::State::kSending;
      // A kept-alive descriptor is still registered with epoll, so the watch is modified rather
      // than added.
      Watch(viewer, EPOLLOUT);
      return;
    }
    viewer.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!viewer.fd) return Fail(viewer, std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(viewer.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u32 = static_cast<std::uint32_t>(viewer.id);
    // It is registered before connect, so a non-blocking connect that completes is reported as
    // EPOLLOUT.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, viewer.fd.get(), &event) != 0) {
      return Fail(viewer, std::string("epoll_ctl: ") + std::strerror(errno));
    }
    if (::connect(viewer.fd.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 &&
        errno != EINPROGRESS) {
      return Fail(viewer, std::string("connect: ") + std::strerror(errno));
    }
    // Even an immediate connect goes through kConnecting, where SO_ERROR is checked on the next
    // event.
    viewer.state = Viewer::State::kConnecting;
  }

  // The epoll_ctl result is not checked.
  void Watch(Viewer& viewer, std::uint32_t what) {
    epoll_event event{};
    event.events = what;
    event.data.u32 = static_cast<std::uint32_t>(viewer.id);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, viewer.fd.get(), &event);
  }

  void Handle(Viewer& viewer, std::uint32_t what) {
    // Between requests a kept-alive connection watches only EPOLLRDHUP. A hangup closes it here,
    // so the next Send opens a new connection.
    if (viewer.state == Viewer::State::kIdle) {
      // The server closed a kept-alive connection between two requests.
      if (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        viewer.fd.reset();
        viewer.connection_idle = false;
      }
      return;
    }
    // SO_ERROR gives the outcome of the non-blocking connect; on success the same event goes on to
    // sending.
    if (viewer.state == Viewer::State::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(viewer.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return Fail(viewer, std::string("connect: ") + std::strerror(error));
      viewer.state = Viewer::State::kSending;
    }
    if (viewer.state == Viewer::State::kSending) {
      // Error and hangup flags also lead into send, which then reports the failure.
      if (!(what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      while (viewer.sent < viewer.request.size()) {
        const ssize_t n = ::send(viewer.fd.get(), viewer.request.data() + viewer.sent,
                                 viewer.request.size() - viewer.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A send that fails or writes nothing goes to Broken, which may try a kept-alive request
        // once more.
        if (n <= 0) return Broken(viewer, std::string("send: ") + std::strerror(errno));
        viewer.sent += static_cast<std::size_t>(n);
      }
      viewer.state = Viewer::State::kReading;
      Watch(viewer, EPOLLIN | EPOLLRDHUP);
      return;
    }
    if (viewer.state != Viewer::State::kReading) return;
    // Reads until EAGAIN or until Done or Fail leaves kReading. buffer_ is shared by all viewers,
    // since Receive uses each chunk at once.
    while (viewer.state == Viewer::State::kReading) {
      const ssize_t n = ::recv(viewer.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) return Broken(viewer, std::string("recv: ") + std::strerror(errno));
      if (n == 0) return Closed(viewer);
      viewer.got_bytes = true;
      Receive(viewer, std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    }
  }

  // Example: 10 head bytes are stored, a 30-byte chunk arrives, and "\r\n\r\n" is found at 20 in
  // head. The body starts at 24, so the last 16 bytes of the chunk are body.
  void Receive(Viewer& viewer, std::string_view bytes) {
    if (!viewer.head_done) {
      const std::size_t before = viewer.head.size();
      viewer.head.append(bytes);
      const std::size_t end = viewer.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (viewer.head.size() > kHeadLimit) Fail(viewer, "answer head longer than 64 KiB");
        return;
      }
      viewer.head_done = true;
      const std::size_t body_start = end + 4;
      bytes = bytes.substr(body_start - before);
      // Drops the body bytes that were appended to head, so head holds only the head.
      viewer.head.resize(body_start);
      ParseHead(viewer);
      // ParseHead may already have called Done or Fail.
      if (viewer.state != Viewer::State::kReading) return;  // answered, or unreadable
    }
    if (!bytes.empty()) {
      ViewerAnswer& answer = viewer.answer;
      if (viewer.content_length && answer.body_size + bytes.size() > *viewer.content_length) {
        return Fail(viewer, "more bytes than the Content-Length");
      }
      // Fills first only while fewer than two body bytes have been counted, which also works
      // across one-byte chunks.
      for (std::size_t i = 0; i < bytes.size() && answer.body_size + i < 2; ++i) {
        viewer.first[answer.body_size + i] = static_cast<unsigned char>(bytes[i]);
      }
      if (bytes.size() >= 2) {
        viewer.last[0] = static_cast<unsigned char>(bytes[bytes.size() - 2]);
        viewer.last[1] = static_cast<unsigned char>(bytes.back());
      } else {
        // A one-byte chunk shifts the previous last byte down.
        viewer.last[0] = viewer.last[1];
        viewer.last[1] = static_cast<unsigned char>(bytes[0]);
      }
      viewer.hash.Add(bytes);
      answer.body_size += bytes.size();
    }
    // With no Content-Length, the end comes only through Closed.
    if (viewer.content_length && viewer.answer.body_size == *viewer.content_length) Done(viewer, true);
  }

  // Status and framing from the head; fails the request when the answer
  // cannot be read, and ends it when no body follows.
  void ParseHead(Viewer& viewer) {
    const std::string& head = viewer.head;
    // Needs at least "HTTP/1.x NNN". atoi at offset 9 reads the status digits and gives 0 when
    // there are none.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12)
      return Fail(viewer, "not an HTTP answer: " + head.substr(0, 40));
    viewer.answer.status = std::atoi(head.c_str() + 9);
    // Skips the status line; the loop stops at the empty line that ends the head.
    std::size_t line = head.find("\r\n") + 2;
    while (line < head.size()) {
      const std::size_t line_end = head.find("\r\n", line);
      if (line_end == std::string::npos || line_end == line) break;
      std::string field = head.substr(line, line_end - line);
      std::string name = field.substr(0, field.find(':'));
      // Names and values are lowercased, so "Connection: Close" also counts. Only spaces before
      // the value are skipped.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t value_at = field.find_first_not_of(' ', name.size() + 1);
      std::string value = value_at == std::string::npos ? "" : field.substr(value_at);
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "content-length") viewer.content_length = std::stoull(value);
      if (name == "connection" && value == "close") viewer.server_closes = true;
      // Any Transfer-Encoding fails the request, because this reader handles only Content-Length
      // or close framing.
      if (name == "transfer-encoding") return Fail(viewer, "a chunked answer");
      line = line_end + 2;
    }
    if (!viewer.content_length) viewer.server_closes = true;  // the body ends where the connection does
    if (viewer.content_length && *viewer.content_length == 0) Done(viewer, true);
  }

  void Closed(Viewer& viewer) {
    // A close ends an unframed body normally: Done(false) leaves complete false with no failure
    // text.
    if (viewer.head_done && !viewer.content_length) return Done(viewer, false);
    Broken(viewer, viewer.head_done ? "connection closed within the body" : "connection closed without an answer");
  }

  // A kept-alive connection that the server had closed already: as browsers
  // do, the request goes once more on a new connection.
  void Broken(Viewer& viewer, const std::string& why) {
    // reused is false after the retried Send has reset the descriptor, so a request gets at most
    // one second attempt.
    if (viewer.reused && !viewer.got_bytes) {
      viewer.fd.reset();
      viewer.connection_idle = false;
      viewer.state = Viewer::State::kIdle;
      return Send(viewer);
    }
    Fail(viewer, why);
  }

  void Fail(Viewer& viewer, const std::string& why) {
    viewer.answer.failure = why;
    viewer.answer.complete = false;
    viewer.fd.reset();
    Finish(viewer);
  }

  // framed is true only when the body reached its Content-Length.
  void Done(Viewer& viewer, bool framed) {
    ViewerAnswer& answer = viewer.answer;
    answer.complete = framed;
    answer.body_hash = viewer.hash.Value();
    // Needs four bytes so the start and end markers cannot overlap; for example FF D8 FF D9
    // counts.
    answer.jpeg_ends = answer.body_size >= 4 && viewer.first[0] == 0xFF && viewer.first[1] == 0xD8 &&
                       viewer.last[0] == 0xFF && viewer.last[1] == 0xD9;
    if (viewer.server_closes) {
      viewer.fd.reset();
    } else {
      viewer.connection_idle = true;
      // Only hangups are watched while idle, so Handle can drop a connection the server closed.
      Watch(viewer, EPOLLRDHUP);
    }
    Finish(viewer);
  }

  void Finish(Viewer& viewer) {
    const auto now = LoadClock::now();
    viewer.answer.finished = now;
    viewer.state = Viewer::State::kIdle;
    if (viewer.answer.path == ViewerPath::kPicture && now >= viewer.memo_due_at) {
      viewer.memo_pending = true;
      viewer.memo_due_at = now + memo_every_;
    }
    // on_answer sees the answer before it is moved into answers_.
    if (options_.on_answer) options_.on_answer(viewer.answer);
    answers_.push_back(std::move(viewer.answer));
  }

  const ViewerLoadOptions options_;
  const std::chrono::milliseconds memo_every_;
  const std::chrono::milliseconds answer_within_;
  UniqueFd epoll_;
  sockaddr_in address_{};
  LoadClock::time_point end_;
  // 256 KiB of receive space shared by every viewer.
  std::vector<char> buffer_;
  std::vector<Viewer> viewers_;
  std::vector<ViewerAnswer> answers_;
};

}  // namespace

// The port, viewer count and interval are checked; the duration is not.
std::vector<ViewerAnswer> RunViewerLoad(const ViewerLoadOptions& options) {
  if (options.port <= 0 || options.viewers <= 0 || options.interval <= std::chrono::milliseconds(0)) {
    throw std::invalid_argument("RunViewerLoad needs a port, viewers and an interval");
  }
  return Load(options).Run();
}

}  // namespace pelvar::test
