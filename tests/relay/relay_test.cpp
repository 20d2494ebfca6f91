// scripts/relay: real nginx started by the script in front of the real page
// server, with simulated viewers that poll as the viewer page does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/relay_support.h"
#include "tests/relay/viewer_load.h"
#include "tests/support/test_support.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kInterval = 1000ms;
// How long a new frame may take to reach every viewer through the relays.
// On a quiet machine it takes two intervals at most (one while a relay's
// copy is fresh, one until the viewer asks again; the tests print it); ten
// leave room for a machine busy with other work, and a relay that held its
// copy for a cache's usual minute still misses them by far.
constexpr milliseconds kNewFrameBound = 10 * kInterval;
const std::string kMemo = "Hello World!\r\nPage 12, exercise 3.\r\n";

double Seconds(LoadClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The presenter's side: a page server with Speed 1000 in its own app folder,
// showing desktop-like frames.
class Presenter {
 public:
  Presenter() {
    app_.WriteSettings("Speed=1000\r\nTitle=Relay test\r\n");
    WriteFrame(app_.web("desktop.jpg"), DesktopFrame(0));
    WriteFile(app_.web("memo.txt"), kMemo);
  }
  ~Presenter() { Stop(); }

  void Start() {
    server_.emplace(std::vector<std::string>{app_ / "mirvoconsole"}, app_.Env());
    if (!WaitUntil([this] { return PortAnswers(app_.port()); })) {
      throw std::runtime_error("the page server did not start: " + server_->Stderr());
    }
  }
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    server_->WaitForExit();
    server_.reset();
  }
  void ShowFrame(const std::string& jpeg) { WriteFrame(app_.web("desktop.jpg"), jpeg); }
  int port() const { return app_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(app_.port()); }

 private:
  AppFolder app_;
  std::optional<ChildProcess> server_;
};

// ---- Raw HTTP answers -------------------------------------------------------------

struct RawAnswer {
  std::string status_line;
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;
};

RawAnswer Parse(const std::string& raw) {
  RawAnswer answer;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::istringstream head(raw.substr(0, head_end));
  std::getline(head, answer.status_line);
  if (!answer.status_line.empty() && answer.status_line.back() == '\r') answer.status_line.pop_back();
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.fields[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  answer.body = raw.substr(head_end + 4);
  return answer;
}

// ---- Checks over a load run ---------------------------------------------------------

struct Expected {
  std::vector<std::uint64_t> frames;  // hashes of every frame shown, in order
  std::uint64_t memo = 0;
  std::uint64_t page = 0;
};

// Every answer is a 200 with a complete body that is exactly one of the
// files the page server had at some moment.
void ExpectOnlyWholeFiles(const std::vector<ViewerAnswer>& answers, const Expected& expected) {
  int bad = 0;
  for (const ViewerAnswer& answer : answers) {
    bool good = answer.status == 200 && answer.complete;
    switch (answer.path) {
      case ViewerPath::kPicture:
        good = good && answer.jpeg_ends &&
               std::find(expected.frames.begin(), expected.frames.end(), answer.body_hash) != expected.frames.end();
        break;
      case ViewerPath::kMemo:
        good = good && answer.body_hash == expected.memo;
        break;
      case ViewerPath::kPage:
        good = good && answer.body_hash == expected.page;
        break;
    }
    if (!good && ++bad <= 5) {
      ADD_FAILURE() << "viewer " << answer.viewer << " " << PathName(answer.path) << ": status " << answer.status
                    << ", complete " << answer.complete << ", " << answer.body_size << " bytes"
                    << (answer.failure.empty() ? "" : ", " + answer.failure);
    }
  }
  EXPECT_EQ(bad, 0) << "answers that were not a whole file, of " << answers.size();
}

// When each viewer first received the frame with `hash`; viewers that never did are missing.
std::map<int, LoadClock::time_point> FirstArrivals(const std::vector<ViewerAnswer>& answers, std::uint64_t hash) {
  std::map<int, LoadClock::time_point> first;
  for (const ViewerAnswer& answer : answers) {
    if (answer.path != ViewerPath::kPicture || answer.body_hash != hash || answer.status != 200) continue;
    auto [at, inserted] = first.emplace(answer.viewer, answer.finished);
    if (!inserted) at->second = std::min(at->second, answer.finished);
  }
  return first;
}

// Every one of `viewers` received the frame with `hash` no later than
// `bound` after `written`; returns the latest arrival.
LoadClock::duration ExpectArrivedWithin(const std::vector<ViewerAnswer>& answers, int viewers, std::uint64_t hash,
                                        LoadClock::time_point written, LoadClock::duration bound,
                                        const std::string& what) {
  const auto first = FirstArrivals(answers, hash);
  EXPECT_EQ(static_cast<int>(first.size()), viewers) << "viewers that received " << what;
  LoadClock::duration latest{};
  for (const auto& [viewer, at] : first) latest = std::max(latest, at - written);
  EXPECT_LE(latest, bound) << what << " reached the last viewer " << Seconds(latest) << " s after it was written";
  return latest;
}

// `count` different desktop-like frames, from variant `first` on.
std::vector<std::string> DesktopFrames(int first, int count) {
  std::vector<std::string> frames;
  for (int variant = first; variant < first + count; ++variant) frames.push_back(DesktopFrame(variant));
  return frames;
}

std::uint64_t PageHash(int port) { return HashOf(Parse(HttpExchange(port, "GET / HTTP/1.0\r\n\r\n")).body); }

// ---- Tests ----------------------------------------------------------------------------

class RelayTest : public ::testing::Test {
 protected:
  // Shows the first of `frames` and starts the page server; what the
  // viewers may receive.
  Expected StartShowing(const std::vector<std::string>& frames) {
    Expected expected;
    for (const std::string& frame : frames) expected.frames.push_back(HashOf(frame));
    expected.memo = HashOf(kMemo);
    presenter_.ShowFrame(frames[0]);
    presenter_.Start();
    expected.page = PageHash(presenter_.port());
    return expected;
  }

  struct FramedRun {
    std::vector<ViewerAnswer> answers;
    std::vector<LoadClock::time_point> written;  // when frame i replaced the one before (i >= 1)
    LoadClock::time_point start, end;
  };

  // `viewers` poll `port` for at least `duration` while the presenter
  // replaces the frame by the next of `frames` every `every`, half a second
  // off the start of a period (the capture app's part, on its own clock).
  // A frame is replaced only once every viewer has received it (waited for
  // up to a minute), and the run ends only once every viewer has the last
  // one: a busy machine makes the run longer, it never makes a viewer miss
  // a frame.
  FramedRun RunWhileFramesChange(int port, int viewers, milliseconds duration, const std::vector<std::string>& frames,
                                 milliseconds every) {
    FramedRun run;
    std::vector<std::uint64_t> hashes;
    for (const std::string& frame : frames) hashes.push_back(HashOf(frame));
    std::mutex mutex;
    std::vector<std::set<int>> seen(frames.size());  // the viewers that received each frame
    std::atomic<bool> stop{false};
    ViewerLoadOptions options;
    options.port = port;
    options.viewers = viewers;
    options.interval = kInterval;
    options.duration = duration + 600s;  // ended by `stop`
    options.stop = &stop;
    options.on_answer = [&](const ViewerAnswer& answer) {
      if (answer.path != ViewerPath::kPicture || answer.status != 200) return;
      const auto frame = std::find(hashes.begin(), hashes.end(), answer.body_hash);
      if (frame == hashes.end()) return;
      std::lock_guard lock(mutex);
      seen[static_cast<std::size_t>(frame - hashes.begin())].insert(answer.viewer);
    };
    const auto everyone_has = [&](std::size_t frame) {
      return WaitUntil(
          [&] {
            std::lock_guard lock(mutex);
            return static_cast<int>(seen[frame].size()) == viewers;
          },
          60s);
    };
    run.start = LoadClock::now();
    auto load = std::async(std::launch::async, [&] { return RunViewerLoad(options); });
    run.written.resize(frames.size());
    for (std::size_t i = 1; i < frames.size(); ++i) {
      std::this_thread::sleep_until(run.start + 500ms + every * static_cast<int>(i));
      everyone_has(i - 1);  // what is missing then shows in the checks
      run.written[i] = LoadClock::now();
      presenter_.ShowFrame(frames[i]);
    }
    everyone_has(frames.size() - 1);
    std::this_thread::sleep_until(run.start + duration);
    stop = true;
    run.answers = load.get();
    run.end = LoadClock::now();
    return run;
  }

  // Every viewer had each new frame no later than `bound` after it was
  // written; prints when the last viewer had it.
  static void ExpectNewFramesWithin(const FramedRun& run, int viewers, const Expected& expected,
                                    LoadClock::duration bound) {
    for (std::size_t i = 1; i < expected.frames.size(); ++i) {
      const auto latest = ExpectArrivedWithin(run.answers, viewers, expected.frames[i], run.written[i], bound,
                                              "frame " + std::to_string(i));
      std::printf("frame %zu reached the last viewer %.2f s after it was written\n", i, Seconds(latest));
    }
  }

  // Upstream heard of each path at most once in each one-second slot that
  // the run touched, plus one for the slot in which a request was under way
  // when the run began. Returns the requests for each path.
  static std::map<std::string, int> ExpectAtMostOnePerSlot(const CountingDoor& door, const FramedRun& run) {
    const auto counts = door.CountsBetween(run.start, run.end);
    const int slots = static_cast<int>(std::ceil(Seconds(run.end - run.start))) + 1;
    for (const auto& [path, count] : counts) {
      EXPECT_LE(count, slots + 1) << path << " reached the page server " << count << " times in " << slots << " slots";
    }
    return counts;
  }

  TempDir work_;
  Presenter presenter_;
};

// What nginx sends is what the page server sent: the same status line, every
// header field of the page server with its value, the same body; nginx adds
// only its own fields. Cached paths and passed-through paths alike.
TEST_F(RelayTest, AnswersPassUnchanged) {
  presenter_.Start();
  Relay relay(presenter_.url(), FreeTcpPort(), MakeRelayDir(work_, "relay"));
  const std::set<std::string> added_by_nginx = {"server", "date", "connection"};
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"the page", "GET / HTTP/1.0\r\n\r\n"},
      {"the picture", "GET /desktop.jpg?1700000000001 HTTP/1.0\r\n\r\n"},
      {"the memo", "GET /memo.txt?1700000000002 HTTP/1.0\r\n\r\n"},
      {"the icon", "GET /favicon.ico HTTP/1.0\r\n\r\n"},
      {"the template (not cached)", "GET /default.html HTTP/1.0\r\n\r\n"},
      {"the page at another path (not cached)", "GET /lesson/7 HTTP/1.0\r\n\r\n"},
      {"a file name in the wrong case: 404", "GET /DESKTOP.JPG HTTP/1.0\r\n\r\n"},
      {"the web module: error page", "GET /TFPWebModule1/x HTTP/1.0\r\n\r\n"},
      {"a body echoed in the page (not cached)", "POST / HTTP/1.0\r\nContent-Length: 11\r\n\r\nnote=<b>&'\""},
  };
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    // Twice through the relay: the second answer may come from the cache.
    const RawAnswer direct = Parse(HttpExchange(presenter_.port(), request));
    ASSERT_FALSE(direct.status_line.empty());
    for (int round = 0; round < 2; ++round) {
      const RawAnswer relayed = Parse(HttpExchange(relay.port(), request));
      EXPECT_EQ(relayed.status_line, direct.status_line);
      EXPECT_EQ(relayed.body, direct.body);
      for (const auto& [name, value] : direct.fields) {
        const auto found = relayed.fields.find(name);
        EXPECT_TRUE(found != relayed.fields.end() && found->second == value)
            << "the page server's \"" << name << ": " << value << "\" arrived as \""
            << (found == relayed.fields.end() ? "(missing)" : found->second) << "\"";
      }
      for (const auto& [name, value] : relayed.fields) {
        EXPECT_TRUE(direct.fields.count(name) || added_by_nginx.count(name)) << "added: " << name << ": " << value;
      }
    }
  }
}

// A path that nginx reads as one of the cached paths but the page server
// reads differently cannot put another answer into the cache: upstream is
// asked for the bare path.
TEST_F(RelayTest, CachedPathsHoldUpstreamsAnswerForThatPath) {
  const std::string frame = DesktopFrame(30);
  presenter_.ShowFrame(frame);
  presenter_.Start();
  // Straight at the page server this is the page ("lesson" is no file location).
  ASSERT_EQ(
      Parse(HttpExchange(presenter_.port(), "GET /lesson/../desktop.jpg HTTP/1.0\r\n\r\n")).fields["content-type"],
      "text/html; charset=UTF-8");
  Relay relay(presenter_.url(), FreeTcpPort(), MakeRelayDir(work_, "relay"));
  for (const char* request : {"GET /lesson/../desktop.jpg?1 HTTP/1.0\r\n\r\n", "GET /desktop.jpg?2 HTTP/1.0\r\n\r\n",
                              "GET //desktop.jpg HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawAnswer answer = Parse(HttpExchange(relay.port(), request));
    EXPECT_TRUE(answer.body == frame) << "got " << answer.body.size() << " bytes of " << answer.fields["content-type"];
  }
}

// 300 viewers polling at the capture interval through one relay for 20 s,
// while the picture changes three times.
TEST_F(RelayTest, ThreeHundredViewersThroughOneRelay) {
  constexpr int kViewers = 300;
  const std::vector<std::string> frames = DesktopFrames(0, 4);
  const Expected expected = StartShowing(frames);
  CountingDoor door(presenter_.port());
  Relay relay("http://127.0.0.1:" + std::to_string(door.port()), FreeTcpPort(), MakeRelayDir(work_, "relay"));

  const FramedRun run = RunWhileFramesChange(relay.port(), kViewers, 20000ms, frames, 5000ms);

  ExpectOnlyWholeFiles(run.answers, expected);
  // How many pictures the viewers got, and how often the picture was fetched
  // anew, depend on how busy the machine is: printed below, not asserted.
  const auto pictures = std::count_if(run.answers.begin(), run.answers.end(),
                                      [](const ViewerAnswer& a) { return a.path == ViewerPath::kPicture; });
  const auto counts = ExpectAtMostOnePerSlot(door, run);
  for (const auto& [path, count] : counts) {
    EXPECT_TRUE(path == "/" || path == "/desktop.jpg" || path == "/memo.txt") << path << " reached the page server";
  }

  ExpectNewFramesWithin(run, kViewers, expected, kNewFrameBound);
  std::printf("%zu answers (%ld pictures) in %.1f s; page server requests:", run.answers.size(),
              static_cast<long>(pictures), Seconds(run.end - run.start));
  for (const auto& [path, count] : counts) std::printf(" %s %d", path.c_str(), count);
  std::printf("\n");
}

// A relay on a relay: viewers of the second one get whole frames, new ones
// within an interval more than through one relay, and the page server still
// hears of each path about once a slot.
TEST_F(RelayTest, TwoRelaysInAChain) {
  constexpr int kViewers = 60;
  const std::vector<std::string> frames = DesktopFrames(10, 3);
  const Expected expected = StartShowing(frames);
  CountingDoor door(presenter_.port());
  Relay first("http://127.0.0.1:" + std::to_string(door.port()), FreeTcpPort(), MakeRelayDir(work_, "first"));
  Relay second(first.url() + "/", FreeTcpPort(), MakeRelayDir(work_, "second"));
  // The interval came through the first relay's copy of the page.
  EXPECT_NE(second.process().Stdout().find("capture interval 1000 ms"), std::string::npos) << second.process().Stdout();

  const FramedRun run = RunWhileFramesChange(second.port(), kViewers, 12000ms, frames, 4000ms);

  ExpectOnlyWholeFiles(run.answers, expected);
  // Each relay may hold a copy for one interval (three intervals on a quiet
  // machine, printed).
  ExpectNewFramesWithin(run, kViewers, expected, kNewFrameBound);
  ExpectAtMostOnePerSlot(door, run);
}

// The page server stops for 10 s and starts again with a new frame: the
// viewers keep getting the last frame meanwhile, never an error, and get the
// new one by themselves once the page server is back.
TEST_F(RelayTest, PageServerAwayForTenSeconds) {
  constexpr int kViewers = 30;
  const std::vector<std::string> frames = DesktopFrames(20, 2);
  const Expected expected = StartShowing(frames);
  Relay relay(presenter_.url(), FreeTcpPort(), MakeRelayDir(work_, "relay"));

  std::mutex mutex;
  std::vector<std::set<int>> seen(frames.size());  // viewers that received each frame
  std::atomic<bool> stop{false};
  ViewerLoadOptions options;
  options.port = relay.port();
  options.viewers = kViewers;
  options.interval = kInterval;
  options.duration = 600s;
  options.stop = &stop;
  options.on_answer = [&](const ViewerAnswer& answer) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (answer.path == ViewerPath::kPicture && answer.body_hash == expected.frames[i]) seen[i].insert(answer.viewer);
    }
  };
  const auto everyone_saw = [&](std::size_t frame) {
    std::lock_guard lock(mutex);
    return static_cast<int>(seen[frame].size()) == kViewers;
  };
  auto load = std::async(std::launch::async, [&] { return RunViewerLoad(options); });

  ASSERT_TRUE(WaitUntil([&] { return everyone_saw(0); }, 60s));
  const auto stopped = LoadClock::now();
  presenter_.Stop();
  presenter_.ShowFrame(frames[1]);
  std::this_thread::sleep_for(10s);  // the page server is away for 10 s
  const auto restarted = LoadClock::now();
  presenter_.Start();
  const bool recovered = WaitUntil([&] { return everyone_saw(1); }, 60s);
  stop = true;
  const std::vector<ViewerAnswer> answers = load.get();
  ASSERT_TRUE(recovered) << "not every viewer got the new frame after the page server came back";

  ExpectOnlyWholeFiles(answers, expected);
  int during = 0;
  std::set<int> served_while_away;
  for (const ViewerAnswer& answer : answers) {
    if (answer.path != ViewerPath::kPicture || answer.started < stopped || answer.finished > restarted) continue;
    ++during;
    served_while_away.insert(answer.viewer);
    EXPECT_EQ(answer.body_hash, expected.frames[0]) << "viewer " << answer.viewer << " while the page server was away";
  }
  // Every viewer kept being served; how often depends on the machine (printed).
  EXPECT_EQ(static_cast<int>(served_while_away.size()), kViewers) << "viewers served while the page server was away";
  const auto latest =
      ExpectArrivedWithin(answers, kViewers, expected.frames[1], restarted, kNewFrameBound, "the new frame");
  std::printf("%d picture answers while away; the new frame reached the last viewer %.2f s after the restart\n", during,
              Seconds(latest));
}

// ---- The script's own failures and ends ------------------------------------------------

// Answers every connection with a fixed text, as some other web server would.
class OtherWebServer {
 public:
  OtherWebServer() : port_(FreeTcpPort()) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      throw std::runtime_error("cannot listen for the other web server");
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        char request[4096];
        (void)::recv(client.get(), request, sizeof request, 0);
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><p>It works!</p></html>";
        (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~OtherWebServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int port_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each failure ends the script by itself, at once, with a message that
// names the problem, and leaves no process behind.
TEST_F(RelayTest, FailsAtOnceWithAClearMessage) {
  presenter_.Start();
  OtherWebServer other;
  const int busy_port = FreeTcpPort();
  const UniqueFd holder = HoldPort(busy_port);
  ASSERT_TRUE(holder) << "cannot hold the port";
  const int nothing_there = FreeTcpPort();
  struct Case {
    std::string what;
    std::string upstream;
    int port;
    std::map<std::string, std::string> env;
    std::string message;
    bool folder_in_use = false;  // the private folder holds a file of somebody else's
  };
  const std::string taken = std::to_string(busy_port);
  const std::vector<Case> cases = {
      {"nothing listens upstream",
       "http://127.0.0.1:" + std::to_string(nothing_there),
       FreeTcpPort(),
       {},
       "relay: no viewer page at http://127.0.0.1:" + std::to_string(nothing_there) + "/"},
      {"upstream is some other web server",
       "http://127.0.0.1:" + std::to_string(other.port()),
       FreeTcpPort(),
       {},
       "but not with the viewer page of a Pelvar page server or relay"},
      {"the address is no http address", "ftp://127.0.0.1/", FreeTcpPort(), {}, "is not an address like"},
      {"the port is no port", presenter_.url(), 70000, {}, "70000 is no port number"},
      {"the port is taken", presenter_.url(), busy_port, {}, "relay: port " + taken + " is taken by another program"},
      {"no nginx",
       presenter_.url(),
       FreeTcpPort(),
       {{"NGINX", "/nonexistent/nginx"}},
       "relay: nginx was not found at /nonexistent/nginx; scripts/deps installs it"},
      {"a private folder with other files", presenter_.url(), FreeTcpPort(), {}, "holds other files", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeRelayDir(work_, "failing");
    if (c.folder_in_use) WriteFile(dir + "/notes.txt", "mine");
    std::map<std::string, std::string> env = c.env;
    env["RELAY_DIR"] = dir;
    const auto start = LoadClock::now();
    ChildProcess relay({RelayScript(), c.upstream, std::to_string(c.port)}, env);
    const std::optional<int> exit_code = relay.WaitForExit();
    ASSERT_TRUE(exit_code.has_value()) << "still running after 30 s";
    std::printf("%s: ended after %.2f s\n", c.what.c_str(), Seconds(LoadClock::now() - start));
    EXPECT_EQ(*exit_code, 1);
    EXPECT_NE(relay.Stderr().find(c.message), std::string::npos) << relay.Stderr();
    EXPECT_EQ(relay.Stdout().find("Viewers open"), std::string::npos) << relay.Stdout();
    EXPECT_TRUE(ProcessesUsing(dir).empty()) << "a process of the relay is left";
    if (c.port != busy_port && c.port <= 65535) {
      EXPECT_FALSE(PortAnswers(c.port));
    }
    if (c.folder_in_use) {
      EXPECT_EQ(ReadFile(dir + "/notes.txt"), "mine");
    }
    fs::remove_all(dir);
  }
}

// Ctrl+C and SIGTERM end nginx, master and workers, and remove the relay's
// own temporary folder.
TEST_F(RelayTest, EndsNginxOnCtrlCAndSigterm) {
  presenter_.Start();
  for (const auto& [signal, exit_code] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const int port = FreeTcpPort();
    ChildProcess relay({RelayScript(), presenter_.url(), std::to_string(port)});
    ASSERT_TRUE(WaitUntil([&] { return relay.Stdout().find("Press Ctrl+C to end.") != std::string::npos; }, 60s))
        << relay.Stdout() << relay.Stderr();
    const std::string out = relay.Stdout();
    const std::string label = "Cache and log:";
    const std::size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    std::string dir = out.substr(out.find_first_not_of(' ', at + label.size()));
    dir = dir.substr(0, dir.find(" (removed at the end)"));
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_GE(ProcessesUsing(dir).size(), 2u) << "nginx's master and at least one worker";
    EXPECT_TRUE(PortAnswers(port));

    relay.Signal(signal);
    EXPECT_EQ(relay.WaitForExit(), exit_code);
    EXPECT_TRUE(ProcessesUsing(dir).empty()) << "a process of the relay is left";
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(PortAnswers(port));
  }
}

}  // namespace
}  // namespace pelvar::test
