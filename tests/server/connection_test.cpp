// The connection layer over a real socket pair: what the peer receives, and
// what the request log records.

#include "server/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "server/server_error.h"
#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

using namespace std::chrono_literals;

// Collects each request error as RequestErrorText formats it. The mutex is needed because the
// serving thread appends while the test thread reads.
class RecordingLog final : public RequestLog {
 public:
  void RequestError(std::string_view kind, std::string_view message) noexcept override {
    std::lock_guard lock(mutex_);
    entries_.push_back(RequestErrorText(kind, message));
  }
  // Returns a copy taken under the lock, so the test can compare it while the server thread may
  // still append.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // mutable so that the const entries() can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Each test sets routes_, limits_, blocking_ and the file, then calls Connect or Exchange, which
// runs ServeConnection for one socket pair on server_. folder_ must stay declared before file_,
// because file_ is initialised from folder_.
class ConnectionTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any test writes to a socket whose peer may already be gone.
  static void SetUpTestSuite() {
    // As the program does: a peer that leaves must fail the write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
  }

  ConnectionTest() {
    // ServerError's kind, message and "Boom.Handle" reappear in the error page and status line
    // that AFailingHandlerGetsTheErrorPage expects, followed by the route name "Boom".
    routes_.push_back(Route{"boom", false, "Boom", [](const Request&) -> Response {
                              throw ServerError("ActionError", "<boom>", "Boom.Handle");
                            }});
    // A plain std::runtime_error, which is answered as an InternalError carrying its what() text.
    routes_.push_back(
        Route{"plain", false, "Plain", [](const Request&) -> Response { throw std::runtime_error("plain failure"); }});
    // Captures this, so the file, its size and the announced extra are read when a request
    // arrives, that is after the test's UseFile call.
    routes_.push_back(Route{"file", false, "File", [this](const Request&) { return FileResponse(); }});
    // As the page: text, then the request body as an escaped last line.
    routes_.push_back(Route{"page", false, "Page", [](const Request& request) {
                              Response response;
                              response.body = "<p>page</p>\r\n";
                              // The connection sends escaped_line HTML-escaped after body. Tests
                              // expect "\r\n" after it.
                              response.escaped_line = request.body;
                              // The announced length counts the body, the escaped request body and
                              // the 2 bytes of that closing "\r\n". For request body "a=1": 13 + 3
                              // + 2 = 18.
                              response.content_length = response.body.size() + HtmlEscapedSize(request.body) + 2;
                              return response;
                            }});
    // The route with an empty name and true flag is the one that /x, /a and /b reach in these
    // tests. Its answer echoes the path and the body.
    routes_.push_back(Route{"", true, "Echo", [](const Request& request) {
                              Response response;
                              response.body = "path=" + request.path + " body=" + request.body;
                              response.content_length = response.body.size();
                              return response;
                            }});
  }

  // Opens the file anew for each request, so each answer owns its own descriptor. It announces
  // file_size_ + announced_extra_, so a nonzero extra makes the file shorter than announced.
  Response FileResponse() {
    Response response;
    response.file.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    response.content_length = file_size_ + announced_extra_;
    response.content_type = "Application/octet-stream";
    return response;
  }

  // Fills the file with size 'f' bytes, so answers can be compared with std::string(size, 'f').
  void UseFile(std::size_t size, std::size_t announced_extra = 0) {
    test::WriteFile(file_, std::string(size, 'f'));
    file_size_ = size;
    announced_extra_ = announced_extra;
  }

  // Starts serving the server end of a fresh socket pair; returns the client end.
  UniqueFd Connect() {
    int ends[2];
    // SOCK_STREAM on AF_UNIX gives the same ordered byte stream as TCP, without a listener or
    // port.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd server(ends[0]);
    // Read at Connect time, so a test switches modes by setting blocking_ before each Connect.
    if (blocking_) {
      // As connections from the listening socket: blocking, with the limits as time-outs.
      const auto as_timeval = [](std::chrono::milliseconds time) {
        // Splits milliseconds into seconds and microseconds. For example, 300 ms becomes {0,
        // 300000} and 3600 s becomes {3600, 0}.
        return timeval{static_cast<time_t>(time.count() / 1000), static_cast<suseconds_t>(time.count() % 1000 * 1000)};
      };
      // limits_ must be set before Connect. The thread below also reads it by reference while it
      // serves.
      const timeval receive = as_timeval(limits_.read_timeout), send = as_timeval(limits_.write_timeout);
      ::setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
      ::setsockopt(server.get(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    } else {
      ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) | O_NONBLOCK);
    }
    // The thread uses routes_, log_ and limits_ by reference, so it must be joined before the
    // fixture is destroyed. Exchange, the tests and TearDown do that.
    server_ = std::thread(
        [this, server = std::move(server)]() mutable { ServeConnection(std::move(server), routes_, log_, limits_); });
    return UniqueFd(ends[1]);
  }

  static void Send(int client, const std::string& bytes) {
    // MSG_NOSIGNAL keeps a closed server end from raising SIGPIPE in the test.
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything the server sends until it closes.
  static std::string ReceiveAll(int client) {
    std::string received;
    char buffer[65536];
    while (true) {
      pollfd waiting{client, POLLIN, 0};
      // A 30 s limit per wait, so a server that neither answers nor closes ends the loop instead
      // of hanging the test.
      if (::poll(&waiting, 1, 30'000) <= 0) break;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      // 0 means the server closed. An error such as a reset also ends the reading with what
      // arrived so far.
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
  }

  // Sends a whole request, then reads the answer until the server closes.
  std::string Exchange(const std::string& request, bool close_after_sending = false) {
    UniqueFd client = Connect();
    Send(client.get(), request);
    // Sends end of stream after the request. With an empty request the server then sees a closed
    // input with no bytes at all.
    if (close_after_sending) ::shutdown(client.get(), SHUT_WR);
    std::string answer = ReceiveAll(client.get());
    client.reset();  // as browsers do once the server has closed its side
    // Joining before returning makes every log entry of this exchange visible to the caller.
    server_.join();
    return answer;
  }

  void TearDown() override {
    // A test that stops at a failed ASSERT may leave the thread running. Destroying a joinable
    // std::thread calls std::terminate.
    if (server_.joinable()) server_.join();
  }

  RouteTable routes_;
  // By default the server end is non-blocking. true gives the blocking socket with SO_RCVTIMEO and
  // SO_SNDTIMEO.
  bool blocking_ = false;
  RecordingLog log_;
  ConnectionLimits limits_;
  std::thread server_;
  test::TempDir folder_;
  std::string file_ = folder_ / "file";
  std::size_t file_size_ = 0;
  std::size_t announced_extra_ = 0;
};

TEST_F(ConnectionTest, AnswersOneRequestAndLogsNothing) {
  // 16 is the length of "path=/x body=a=1".
  EXPECT_EQ(
      Exchange("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1"),
      "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 16\r\nContent-Type: text/html\r\n\r\npath=/x body=a=1");
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConnectionTest, OnlyTheFirstOfTwoRequestsIsAnswered) {
  // The second request is already in the socket, yet the answer holds only /a's response and the
  // server closes after it.
  const std::string answer = Exchange("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 13\r\nContent-Type: text/html\r\n\r\n"
            "path=/a body=");
}

TEST_F(ConnectionTest, UnreadableRequestsAreClosedAndLogged) {
  struct Case {
    std::string request;
    bool close_after_sending;
    std::string entry;
  };
  // Small limits, so that the 2000-byte header and the announced 11-byte body each exceed one.
  limits_.request.max_head_bytes = 1024;
  limits_.request.max_body_bytes = 10;
  // The 11-byte body is never sent: it is refused from its Content-Length alone, before any body
  // bytes arrive.
  const Case cases[] = {
      {"GET / FOO/1.0\r\n\r\n", false,
       "Error (RequestError) handling request : Missing HTTP protocol version in request"},
      {"", true, "Error (RequestError) handling request : No REQUEST_METHOD passed from server."},
      {"\r\n\r\n", false, "Error (RequestError) handling request : No REQUEST_METHOD passed from server."},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), false,
       "Error (RequestError) handling request : Request head longer than 1024 bytes"},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", false,
       "Error (RequestError) handling request : Request body longer than 10 bytes"},
  };
  for (const Case& c : cases) {
    // The log keeps entries across cases, so each case checks that exactly one entry was added.
    const std::size_t before = log_.entries().size();
    EXPECT_EQ(Exchange(c.request, c.close_after_sending), "") << c.entry;
    const auto entries = log_.entries();
    ASSERT_EQ(entries.size(), before + 1) << c.entry;
    EXPECT_EQ(entries.back(), c.entry);
  }
}

TEST_F(ConnectionTest, ARequestThatNeverCompletesTimesOut) {
  limits_.read_timeout = 300ms;
  // Both socket modes must end the request after the same 300 ms and log the same text.
  for (const bool blocking : {false, true}) {
    blocking_ = blocking;
    UniqueFd client = Connect();
    Send(client.get(), "GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_EQ(ReceiveAll(client.get()), "") << "closed without an answer";
    server_.join();
  }
  const std::string entry = "Error (SocketError) handling request : No complete request within 300 ms";
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{entry, entry}));
}

TEST_F(ConnectionTest, ABlockingSocketAnswers) {
  blocking_ = true;
  UseFile(3'000'000);
  const std::string answer = Exchange("GET /file HTTP/1.1\r\n\r\n");
  // Only the size is compared. AFileIsSentWhole checks the content on the non-blocking path.
  EXPECT_EQ(answer.size(), 3'000'000 + std::string("HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 3000000\r\n"
                                                   "Content-Type: Application/octet-stream\r\n\r\n")
                                           .size());
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConnectionTest, AFailingHandlerGetsTheErrorPage) {
  const std::string answer = Exchange("GET /boom HTTP/1.1\r\n\r\n");
  // The ServerError message "<boom>" appears escaped as &lt;boom&gt;. The trace starts with the
  // handler's own name and ends with ServeConnection.
  const std::string body =
      "<html><head><title>mirvoconsole: Module Error</title></head>\r\n\r\n<body>\r\n"
      "<center><hr><h1>mirvoconsole: ERROR</h1><hr></center><br><br>\r\n"
      "The application encountered the following error:<br>\r\n<ul>\r\n"
      "<li>Error:  <b>&lt;boom&gt;</b>\r\n<li> Stack trace:<br>\r\n"
      "Boom.Handle<br>\r\nBoom<br>\r\nDispatch<br>\r\nServeConnection<br>\r\n</ul><hr>\r\n</body></html>\r\n";
  // The kind "ActionError" goes into the Status line, while the HTTP status stays a plain 500.
  EXPECT_EQ(answer,
            "HTTP/1.1 500 Internal Server Error\r\nStatus: 500 Application error ActionError\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + body);
  EXPECT_TRUE(log_.entries().empty()) << "a handler's failure is no request error";
}

TEST_F(ConnectionTest, AnyOtherFailureIsAnInternalError) {
  const std::string answer = Exchange("GET /plain HTTP/1.1\r\n\r\n");
  EXPECT_NE(answer.find("Status: 500 Application error InternalError\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<li>Error:  <b>plain failure</b>\r\n<li> Stack trace:<br>\r\nPlain<br>\r\n"),
            std::string::npos)
      << answer;
}

TEST_F(ConnectionTest, AFileIsSentWhole) {
  UseFile(3'000'000);
  const std::string answer = Exchange("GET /file HTTP/1.1\r\n\r\n");
  const std::string head =
      "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 3000000\r\n"
      "Content-Type: Application/octet-stream\r\n\r\n";
  EXPECT_EQ(answer.size(), head.size() + 3'000'000);
  EXPECT_EQ(answer, head + std::string(3'000'000, 'f'));
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConnectionTest, TheEscapedLineFollowsTheBodyInPieces) {
  // Raised so that the 100,000 and 150,000-byte bodies stay within the body limit.
  limits_.request.max_body_bytes = 200'000;
  // Bodies that escape to less than one piece, to exactly the pieces' edges,
  // and to many pieces, with references across the edges.
  std::vector<std::string> bodies = {"", "a=1", "a\r\nb", "<script>alert('x')</script>"};
  // The 'x' bodies escape to themselves, so these sizes are also their escaped sizes.
  for (const std::size_t size : {16'382u, 16'383u, 16'384u, 100'000u}) bodies.push_back(std::string(size, 'x'));
  std::string mixed;
  while (mixed.size() < 150'000) mixed += "Tom & Jerry's \"<b>\" ";
  bodies.push_back(mixed);
  // One character repeated: whatever HtmlEscape makes of it repeats at every position, including
  // across each piece edge.
  bodies.push_back(std::string(40'000, '"'));
  for (const std::string& body : bodies) {
    // Built with HtmlEscape itself, so how the connection splits the escaped line must not change
    // a single byte.
    const std::string expected_body = "<p>page</p>\r\n" + HtmlEscape(body) + "\r\n";
    EXPECT_EQ(Exchange("POST /page HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: " + std::to_string(expected_body.size()) +
                  "\r\nContent-Type: text/html\r\n\r\n" + expected_body)
        << "a body of " << body.size() << " bytes";
  }
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConnectionTest, FilesOnBothSidesOfTheBufferAreSentWhole) {
  // Up to the connection's buffer (8 KiB) a file is read and sent with the
  // head; beyond, by sendfile.
  for (const std::size_t size : {1u, 8191u, 8192u, 8193u, 70'000u}) {
    UseFile(size);
    EXPECT_EQ(Exchange("GET /file HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: " + std::to_string(size) +
                  "\r\nContent-Type: Application/octet-stream\r\n\r\n" + std::string(size, 'f'))
        << size;
  }
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConnectionTest, AnEmptyFileHasAHeadOnly) {
  UseFile(0);
  // Content-Length 0 and nothing after the blank line.
  EXPECT_EQ(Exchange("GET /file HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 0\r\n"
            "Content-Type: Application/octet-stream\r\n\r\n");
}

TEST_F(ConnectionTest, AFileShorterThanAnnouncedEndsTheConnection) {
  // A small file goes out with the head in one call, a large one by sendfile.
  for (const std::size_t size : {10u, 100'000u}) {
    // Announces 5 bytes more than the file holds. All real bytes still arrive, then the connection
    // ends with one log entry per size.
    UseFile(size, 5);
    const std::string answer = Exchange("GET /file HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(size, 'f'))) << size;
  }
  const std::string entry = "Error (SocketError) handling request : The file ended before its announced length";
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{entry, entry}));
}

TEST_F(ConnectionTest, APeerThatLeavesDuringTheResponseIsLogged) {
  // 8 MB cannot fit in the socket buffers, so the server is still writing when the client closes.
  UseFile(8'000'000);
  UniqueFd client = Connect();
  Send(client.get(), "GET /file HTTP/1.1\r\n\r\n");
  char some[100];
  pollfd waiting{client.get(), POLLIN, 0};
  // Waits for the first bytes, so the client leaves only once the answer has begun.
  ASSERT_EQ(::poll(&waiting, 1, 30'000), 1);
  ASSERT_GT(::recv(client.get(), some, sizeof some, 0), 0);
  // Since SIGPIPE is ignored, the server's next write fails with EPIPE. EPIPE reads as "Broken
  // pipe" in the logged entry.
  client.reset();
  server_.join();
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"Error (SocketError) handling request : Error writing data to "
                                                     "the socket: Broken pipe"});
}

TEST_F(ConnectionTest, APeerThatStopsReadingTimesOut) {
  limits_.write_timeout = 300ms;
  // The client never reads, so once the socket buffers fill, the writes stall until write_timeout.
  UseFile(8'000'000);
  for (const bool blocking : {false, true}) {
    blocking_ = blocking;
    UniqueFd client = Connect();
    Send(client.get(), "GET /file HTTP/1.1\r\n\r\n");
    // Joined while client is still open, so the server ends by its time-out and not by a closed
    // peer.
    server_.join();  // the client reads nothing
  }
  const std::string entry =
      "Error (SocketError) handling request : Writing to the socket made no progress within 300 ms";
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{entry, entry}));
}

TEST_F(ConnectionTest, HeadGetsTheWholeAnswerOfItsRoute) {
  UseFile(100'000);
  // Allows the 5-byte body "<a&b>" that both requests carry.
  limits_.request.max_body_bytes = 100;
  // The connection treats HEAD as any other method: what the route answers
  // goes out whole, body included (the routes here do not look at the method).
  for (const std::string target : {"/file", "/page", "/x", "/boom"}) {
    const std::string get = Exchange("GET " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\n<a&b>");
    const auto head_end = get.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << target;
    // Makes sure GET has a body, so an equal HEAD answer shows the body was sent too.
    ASSERT_GT(get.size(), head_end + 4) << target << ": GET has a body";
    EXPECT_EQ(Exchange("HEAD " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\n<a&b>"), get) << target;
  }
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConnectionTest, TheAnswerTimeGrowsWithTheLength) {
  ConnectionLimits limits;
  // With no length, the answer time is the default 30 s alone.
  EXPECT_EQ(AnswerTime(limits, 0), 30s);
  // 5 × 1024 × 1024 = 5,242,880 bytes at 32,768 bytes/s gives 160 s.
  EXPECT_EQ(AnswerTime(limits, 5 * 1024 * 1024), 30s + 160s) << "a 4K frame of 5 MiB at 32 KiB/s";
  // 49,152 bytes at 32,768 bytes/s gives 1.5 s.
  EXPECT_EQ(AnswerTime(limits, 48 * 1024), 31'500ms);
  // The largest length must not wrap the result below the 30 s base.
  EXPECT_GT(AnswerTime(limits, UINT64_MAX), 30s) << "no overflow";
}

// A client that keeps reading a little (so every write makes progress) but
// far too slowly for the answer's length is cut off at the answer's time.
TEST_F(ConnectionTest, AReaderTooSlowForTheWholeAnswerIsCutOff) {
  limits_.write_timeout = 3600s;  // progress alone would keep it going for hours
  limits_.answer_time = 500ms;
  // With the largest rate, length divided by rate is 0, so the answer time is just answer_time's
  // 500 ms.
  limits_.answer_floor_rate = std::numeric_limits<std::uint64_t>::max();  // the length adds nothing
  UseFile(8'000'000);
  for (const bool blocking : {false, true}) {
    blocking_ = blocking;
    const std::size_t entries_before = log_.entries().size();
    UniqueFd client = Connect();
    Send(client.get(), "GET /file HTTP/1.1\r\n\r\n");
    // Reads 100 bytes at a time at its own slow pace (the 8 MB would take
    // over two hours) until the server gives up on it.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // Ends once the server logs, or after 60 s so a server that never gives up cannot hang the
    // test.
    while (log_.entries().size() == entries_before && std::chrono::steady_clock::now() < give_up) {
      ::poll(nullptr, 0, 20);  // the client's pace, not a wait for the server
      char some[100];
      ::recv(client.get(), some, sizeof some, MSG_DONTWAIT);
    }
    client.reset();
    server_.join();
    // Checked per mode, so each mode must log on its own.
    EXPECT_EQ(log_.entries().size(), entries_before + 1) << (blocking ? "blocking" : "non-blocking");
  }
  const std::string entry = "Error (SocketError) handling request : The answer was not taken within 500 ms";
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{entry, entry}));
}

}  // namespace
}  // namespace pelvar::server
