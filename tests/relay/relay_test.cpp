// scripts/relay: real nginx started by the script in front of the real page
// server, with simulated viewers that poll as the viewer page does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  // Another file of the web folder, replaced whole (the frame signal).
  void WriteWebFile(const std::string& name, const std::string& content) { WriteFrame(app_.web(name), content); }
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

  // Upstream heard of each path about once in each one-second slot that the
  // run touched, however many viewers asked: at most twice a slot, plus one
  // for the slot in which a request was under way when the run began. The
  // relay renews a path once a slot by nginx's own clock, which each worker
  // reads once per turn of its event loop; on a busy machine a turn can end
  // after a slot did, and the copy it stamped is then renewed once more in
  // the next slot (seen: 24 to 27 fetches in 22 slots under two busy loops).
  // Without the relay's cache every one of the viewers' requests, hundreds a
  // slot, would reach the page server. Returns the requests for each path.
  static std::map<std::string, int> ExpectAboutOnePerSlot(const CountingDoor& door, const FramedRun& run) {
    const auto counts = door.CountsBetween(run.start, run.end);
    const int slots = static_cast<int>(std::ceil(Seconds(run.end - run.start))) + 1;
    for (const auto& [path, count] : counts) {
      std::printf("%s reached the page server %d times in %d slots\n", path.c_str(), count, slots);
      EXPECT_LE(count, 2 * slots + 1) << path << " reached the page server " << count << " times in " << slots
                                      << " slots";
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
  presenter_.WriteWebFile("frame.txt", "pelvar-frame/1 0123456789abcdef-1 10 cbf43926 1\r\n");
  presenter_.Start();
  Relay relay(presenter_.url(), FreeTcpPort(), MakeRelayDir(work_, "relay"));
  const std::set<std::string> added_by_nginx = {"server", "date", "connection"};
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"the page", "GET / HTTP/1.0\r\n\r\n"},
      {"the picture", "GET /desktop.jpg?1700000000001 HTTP/1.0\r\n\r\n"},
      {"the memo", "GET /memo.txt?1700000000002 HTTP/1.0\r\n\r\n"},
      {"the icon", "GET /favicon.ico HTTP/1.0\r\n\r\n"},
      {"the frame signal", "GET /desktop.jpg/frame.txt?1700000000003 HTTP/1.0\r\n\r\n"},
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

// The frame signal, which names the frame for the viewer pages, is one of
// the page's paths: many viewers' requests reach the page server about once
// a slot, each answer is the page server's, and a new signal comes through
// with a later slot.
TEST_F(RelayTest, TheFrameSignalIsCachedPerSlotLikeTheFrame) {
  const std::string first = "pelvar-frame/1 0123456789abcdef-1 10 cbf43926 1\r\n";
  const std::string second = "pelvar-frame/1 0123456789abcdef-2 12 414fa339 2\r\n";
  presenter_.WriteWebFile("frame.txt", first);
  presenter_.Start();
  CountingDoor door(presenter_.port());
  Relay relay("http://127.0.0.1:" + std::to_string(door.port()), FreeTcpPort(), MakeRelayDir(work_, "relay"));
  const auto ask = [&](int n) {
    return Parse(HttpExchange(relay.port(), "GET /desktop.jpg/frame.txt?" + std::to_string(n) + " HTTP/1.0\r\n\r\n"));
  };
  const auto start = LoadClock::now();
  constexpr int kRequests = 100;
  for (int n = 0; n < kRequests; ++n) {
    const RawAnswer answer = ask(n);
    EXPECT_EQ(answer.body, first) << "request " << n;
  }
  const auto end = LoadClock::now();
  const auto counts = door.CountsBetween(start, end);
  const int slots = static_cast<int>(std::ceil(Seconds(end - start))) + 1;
  const int fetched = counts.count("/desktop.jpg/frame.txt") ? counts.at("/desktop.jpg/frame.txt") : 0;
  std::printf("%d requests for the signal reached the page server %d times in %d slots\n", kRequests, fetched, slots);
  EXPECT_LE(fetched, 2 * slots + 1);
  EXPECT_LT(fetched, kRequests);

  presenter_.WriteWebFile("frame.txt", second);
  int n = kRequests;
  EXPECT_TRUE(WaitUntil([&] { return ask(++n).body == second; })) << "the new signal with a later slot";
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

// Waits for the start of the next whole second of the system clock, when the
// relay's copies of the page's paths (one-second slots at 1000 ms) are due
// for renewal: the next request is then the one that fetches from upstream.
void AwaitFreshSlot() {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now);
  std::this_thread::sleep_until(next + 30ms);
}

// What a viewer sends and the others must not feel: each request goes first
// in a fresh slot, and then every one of the page's paths through the relay
// is still exactly what the page server answers for it.
TEST_F(RelayTest, HostileRequestsLeaveOtherViewersTheirAnswers) {
  presenter_.Start();
  Relay relay(presenter_.url(), FreeTcpPort(), MakeRelayDir(work_, "relay"));
  const std::vector<std::string> paths = {"/", "/desktop.jpg", "/memo.txt", "/favicon.ico"};
  std::map<std::string, RawAnswer> direct;
  for (const std::string& path : paths) {
    direct[path] = Parse(HttpExchange(presenter_.port(), "GET " + path + " HTTP/1.0\r\n\r\n"));
    ASSERT_NE(direct[path].status_line.find(" 200 "), std::string::npos) << path;
  }
  const std::string big_body(100 * 1024, 'x');  // more than the page server takes
  const std::string close = "Connection: close\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"the page with a body (echoed into the page)",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n" + close + "<b>mine</b>!"},
      {"the page with a chunked body", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + close +
                                           "c\r\n<b>mine</b>!\r\n0\r\n\r\n"},
      {"the page as HEAD with a body", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n" + close + "<b>mine</b>!"},
      {"the picture with a body the page server refuses",
       "GET /desktop.jpg HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n" + close +
           big_body},
      {"another Host", "GET /desktop.jpg HTTP/1.1\r\nHost: evil.example:1\r\n" + close},
      {"an absolute target", "GET http://evil.example/memo.txt HTTP/1.1\r\nHost: evil.example\r\n" + close},
      {"a doubled slash", "GET //desktop.jpg HTTP/1.1\r\nHost: x\r\n" + close},
      {"a dot segment", "GET /./memo.txt HTTP/1.1\r\nHost: x\r\n" + close},
      {"an encoded dot", "GET /%2e/desktop.jpg HTTP/1.1\r\nHost: x\r\n" + close},
      {"an encoded letter", "GET /%64esktop.jpg HTTP/1.1\r\nHost: x\r\n" + close},
      {"a way back", "GET /memo.txt/../favicon.ico HTTP/1.1\r\nHost: x\r\n" + close},
      {"a query of its own", "GET /?lesson=<script> HTTP/1.1\r\nHost: x\r\n" + close},
      {"HEAD", "HEAD /desktop.jpg HTTP/1.1\r\nHost: x\r\n" + close},
      {"a range", "GET /desktop.jpg HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n" + close},
      {"conditions", "GET /memo.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\nIf-Modified-Since: Thu, 01 Jan 2099 "
                     "00:00:00 GMT\r\n" +
                         close},
      {"no-cache", "GET / HTTP/1.1\r\nHost: x\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n" + close},
      {"a cookie and big header fields",
       "GET / HTTP/1.1\r\nHost: x\r\nCookie: a=<script>\r\nX-A: " + std::string(7000, 'a') + "\r\nX-B: " +
           std::string(7000, 'b') + "\r\n" + close},
      {"POST", "POST /desktop.jpg HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n" + close + "mine"},
      {"a method of its own", "PURGE /desktop.jpg HTTP/1.1\r\nHost: x\r\n" + close},
      {"HTTP/1.0 without a path", "GET desktop.jpg HTTP/1.0\r\n\r\n"},
  };
  for (const auto& [what, request] : hostile) {
    SCOPED_TRACE(what);
    AwaitFreshSlot();
    (void)HttpExchange(relay.port(), request);
    for (const std::string& path : paths) {
      const RawAnswer answer = Parse(HttpExchange(relay.port(), "GET " + path + "?1 HTTP/1.0\r\n\r\n"));
      EXPECT_EQ(answer.status_line, direct[path].status_line) << path;
      EXPECT_TRUE(answer.body == direct[path].body)
          << path << ": " << answer.body.size() << " bytes instead of " << direct[path].body.size();
    }
  }
}

// Each of `frames` replaces the picture in turn, and the relay is asked until
// it hands out the new one. Every answer meanwhile is a 200 with one of the
// frames, whole.
void ExpectEachNewFrameThrough(int relay_port, const std::vector<std::string>& frames,
                               const std::function<void(const std::string&)>& show) {
  std::set<std::uint64_t> known;
  for (const std::string& frame : frames) known.insert(HashOf(frame));
  int asked = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    show(frames[i]);
    int bad = 0;
    const bool arrived = WaitUntil([&] {
      const RawAnswer answer =
          Parse(HttpExchange(relay_port, "GET /desktop.jpg?" + std::to_string(++asked) + " HTTP/1.0\r\n\r\n", 60s));
      if (answer.status_line.find(" 200 ") == std::string::npos || !known.count(HashOf(answer.body))) {
        if (++bad <= 3) {
          ADD_FAILURE() << "answer \"" << answer.status_line << "\" with " << answer.body.size() << " bytes";
        }
      }
      return answer.body == frames[i];
    }, 60s);
    EXPECT_TRUE(arrived) << "the relay never handed out the new frame";
    EXPECT_EQ(bad, 0) << "answers that were no whole frame";
  }
}

// Sets the mode of `root` and of every folder under it: opened from the top
// and closed from the bottom, so that each one can still be reached.
void SetFolderModes(const std::string& root, fs::perms mode) {
  std::vector<fs::path> folders{root};
  fs::permissions(root, fs::perms::owner_all);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) continue;
    fs::permissions(it->path(), fs::perms::owner_all);
    folders.push_back(it->path());
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) fs::permissions(*folder, mode);
}

// The cache folder turns unwritable or unreadable under a running relay (a
// changed owner, a read-only file system): viewers keep getting each new
// frame, now uncached, and the relay says why where it was started.
TEST_F(RelayTest, FreshAnswersWhenTheCacheCannotBeWritten) {
  const std::vector<std::string> frames = DesktopFrames(40, 3);
  const std::vector<std::pair<std::string, fs::perms>> cases = {
      {"read-only", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec},
      {"unreadable", fs::perms::none},
  };
  presenter_.ShowFrame(frames[0]);
  presenter_.Start();
  for (const auto& [what, mode] : cases) {
    SCOPED_TRACE(what);
    presenter_.ShowFrame(frames[0]);
    const std::string dir = MakeRelayDir(work_, what);
    Relay relay(presenter_.url(), FreeTcpPort(), dir);
    // A copy in the cache first.
    ASSERT_TRUE(Parse(HttpExchange(relay.port(), "GET /desktop.jpg HTTP/1.0\r\n\r\n")).body == frames[0]);
    ASSERT_TRUE(fs::is_directory(dir + "/cache"));
    SetFolderModes(dir + "/cache", mode);

    ExpectEachNewFrameThrough(relay.port(), frames, [&](const std::string& f) { presenter_.ShowFrame(f); });
    EXPECT_TRUE(WaitUntil([&] { return relay.process().Stderr().find("Permission denied") != std::string::npos; }))
        << "the relay said nothing:\n" << relay.process().Stderr();
    SetFolderModes(dir + "/cache", fs::perms::owner_all);
  }
}

// A small file system of its own, mounted for a test; needs the right to mount.
class TinyFileSystem {
 public:
  explicit TinyFileSystem(const std::string& at, unsigned long flags = 0) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | flags, "size=4m,mode=0711") == 0;
    error_ = mounted_ ? "" : std::strerror(errno);
  }
  ~TinyFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Writes a file there until no byte more fits.
  void Fill() const {
    std::ofstream out(at_ + "/filler", std::ios::binary);
    const std::string block(64 * 1024, '\0');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.close();
    std::ofstream rest(at_ + "/filler-rest", std::ios::binary);
    while (rest.put('\0') && rest.flush()) {
    }
  }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

// The relay's folder fills up under it: viewers keep getting each new frame,
// uncached, and the relay says so where it was started (its error log has no
// room any more).
TEST_F(RelayTest, FreshAnswersWhenTheDiskIsFull) {
  const std::vector<std::string> frames = DesktopFrames(50, 3);
  presenter_.ShowFrame(frames[0]);
  presenter_.Start();
  fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  TinyFileSystem disk(work_ / "tiny");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (" << disk.error() << ")";
  std::optional<Relay> relay;
  relay.emplace(presenter_.url(), FreeTcpPort(), work_ / "tiny");
  EXPECT_NE(relay->process().Stderr().find("MB free in"), std::string::npos) << relay->process().Stderr();
  ASSERT_TRUE(Parse(HttpExchange(relay->port(), "GET /desktop.jpg HTTP/1.0\r\n\r\n")).body == frames[0]);
  disk.Fill();

  ExpectEachNewFrameThrough(relay->port(), frames, [&](const std::string& f) { presenter_.ShowFrame(f); });
  EXPECT_TRUE(
      WaitUntil([&] { return relay->process().Stderr().find("No space left on device") != std::string::npos; }))
      << "the relay said nothing:\n" << relay->process().Stderr();
  relay.reset();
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
  const auto counts = ExpectAboutOnePerSlot(door, run);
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
  ExpectAboutOnePerSlot(door, run);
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
      {"no built app folder",
       presenter_.url(),
       FreeTcpPort(),
       {{"PELVAR_APP_DIR", "/nonexistent"}},
       "relay: /nonexistent/mirvoinfo was not found; build the app folder first"},
      {"a private folder with other files", presenter_.url(), FreeTcpPort(), {}, "holds other files", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeRelayDir(work_, "failing");
    if (c.folder_in_use) WriteFile(dir + "/notes.txt", "mine");
    std::map<std::string, std::string> env = RelayEnv();
    for (const auto& [name, value] : c.env) env[name] = value;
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
    ChildProcess relay({RelayScript(), presenter_.url(), std::to_string(port)}, RelayEnv());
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

// The relay names the address the capture app shows for this host (the
// app's own rule, through mirvoinfo), and reads the interval as the page does.
TEST_F(RelayTest, TellsTheAppsAddressAndThePagesInterval) {
  ChildProcess info({std::string(PELVAR_DIST_DIR) + "/mirvoinfo", "address"});
  ASSERT_EQ(info.WaitForExit(), 0) << info.Stderr();
  std::string address = info.Stdout();
  address = address.substr(0, address.find('\n'));
  ASSERT_FALSE(address.empty());
  presenter_.Start();
  const int port = FreeTcpPort();
  Relay relay(presenter_.url(), port, MakeRelayDir(work_, "relay"));
  const std::string out = relay.process().Stdout();
  if (address == "0.0.0.0") {
    EXPECT_NE(out.find("(no network address found"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("Viewers open:     http://" + address + ":" + std::to_string(port) + "\n"), std::string::npos)
        << "the app chooses " << address << "; the relay said:\n" << out;
  }
  EXPECT_NE(out.find("(capture interval 1000 ms; each path fetched once per 1 s)"), std::string::npos) << out;
}

// A host whose name resolves to another address than the default route's
// source (in network, host-name and mount namespaces of their own; the
// route's address sits on lo, as no other device can be made everywhere):
// the relay names the address the app chooses there, the host name's, as
// mirvoinfo does in the same place.
TEST_F(RelayTest, NamesTheAppsAddressWhereTheRulesWouldDiffer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  const std::string unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare)) GTEST_SKIP() << "no " << unshare;
  AppFolder app({"mirvoconsole"});
  app.WriteSettings("Speed=1000\r\n");
  WriteFrame(app.web("desktop.jpg"), DesktopFrame(60));
  const std::string dir = MakeRelayDir(work_, "relay");
  const int port = FreeTcpPort();
  const std::string hosts = work_ / "hosts";
  WriteFile(hosts, "127.0.0.1 localhost\n10.88.0.2 pelvar-relay-test\n");
  // The page server and then the relay, inside; the page server's process
  // id is left in a file, to be ended afterwards.
  const std::string script =
      "set -e\n"
      "ip link set lo up\n"
      "ip addr add 10.77.0.2/32 dev lo\n"
      "ip route add default dev lo src 10.77.0.2\n"
      "hostname pelvar-relay-test\n"
      "mount --bind \"$HOSTS\" /etc/hosts\n"
      "\"$INFO\" address >\"$WORK/app-address\"\n"
      "\"$SERVER\" & echo $! >\"$WORK/server.pid\"\n"
      "for i in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/$SERVER_PORT) 2>/dev/null && break; sleep 0.1; done\n"
      "exec \"$RELAY\" http://127.0.0.1:$SERVER_PORT $PORT\n";
  std::map<std::string, std::string> env = RelayEnv();
  for (const auto& [name, value] : app.Env()) env[name] = value;
  env["RELAY_DIR"] = dir;
  env["HOSTS"] = hosts;
  env["INFO"] = std::string(PELVAR_DIST_DIR) + "/mirvoinfo";
  env["SERVER"] = app / "mirvoconsole";
  env["SERVER_PORT"] = std::to_string(app.port());
  env["WORK"] = work_.path();
  env["RELAY"] = RelayScript();
  env["PORT"] = std::to_string(port);
  ChildProcess relay({unshare, "--net", "--uts", "--mount", "--", "/bin/bash", "-c", script}, env);
  const bool ready = WaitUntil(
      [&] { return relay.Stdout().find("Press Ctrl+C to end.") != std::string::npos || !relay.Running(); }, 60s);
  const std::string out = relay.Stdout(), err = relay.Stderr();
  relay.Signal(SIGTERM);
  relay.WaitForExit();
  if (fs::exists(work_ / "server.pid")) {
    const pid_t server = std::stoi(ReadFile(work_ / "server.pid"));
    ::kill(server, SIGTERM);
    WaitUntil([&] { return ::kill(server, 0) != 0; });
  }
  if (!ready && err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "namespaces of its own are not allowed here: " << err;
  }
  ASSERT_NE(out.find("Press Ctrl+C to end."), std::string::npos) << out << err;
  EXPECT_EQ(ReadFile(work_ / "app-address"), "10.88.0.2\n");
  EXPECT_NE(out.find("Viewers open:     http://10.88.0.2:" + std::to_string(port) + "\n"), std::string::npos) << out;
}

// A private folder the relay cannot write: it says so at once and ends,
// before anything runs. (Root writes anywhere but on a read-only file system.)
TEST_F(RelayTest, SaysAtOnceWhenItsFolderCannotBeWritten) {
  presenter_.Start();
  const std::string dir = MakeRelayDir(work_, "unwritable");
  std::optional<TinyFileSystem> read_only;
  if (::geteuid() == 0) {
    read_only.emplace(dir, MS_RDONLY);
    if (!read_only->mounted()) GTEST_SKIP() << "cannot mount a read-only file system here (" << read_only->error() << ")";
  } else {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::map<std::string, std::string> env = RelayEnv();
  env["RELAY_DIR"] = dir;
  ChildProcess relay({RelayScript(), presenter_.url(), std::to_string(FreeTcpPort())}, env);
  EXPECT_EQ(relay.WaitForExit(), 1);
  EXPECT_NE(relay.Stderr().find("relay: cannot write in the folder " + dir), std::string::npos) << relay.Stderr();
  EXPECT_EQ(relay.Stdout().find("Viewers open"), std::string::npos) << relay.Stdout();
  if (!read_only) fs::permissions(dir, fs::perms::owner_all);
}

// nginx's master killed outright: the script ends nginx's workers too (they
// would hold the port and answer 502), says so and ends; a relay started again
// on the same port and folder runs.
TEST_F(RelayTest, EndsTheWorkersWhenTheMasterDies) {
  presenter_.Start();
  const int port = FreeTcpPort();
  const std::string dir = MakeRelayDir(work_, "relay");
  {
    Relay relay(presenter_.url(), port, dir);
    const pid_t master = relay.NginxMaster();
    ASSERT_GT(master, 0);
    ASSERT_GE(ProcessesUsing(dir).size(), 2u) << "nginx's master and at least one worker";
    ASSERT_EQ(::kill(master, SIGKILL), 0);
    EXPECT_EQ(relay.process().WaitForExit(), 1);
    EXPECT_NE(relay.process().Stderr().find("relay: nginx ended by itself"), std::string::npos)
        << relay.process().Stderr();
    EXPECT_TRUE(WaitUntil([&] { return ProcessesUsing(dir).empty(); })) << "a process of the relay is left";
    EXPECT_FALSE(PortAnswers(port));
  }
  Relay again(presenter_.url(), port, dir);
  EXPECT_EQ(Parse(HttpExchange(again.port(), "GET /memo.txt HTTP/1.0\r\n\r\n")).body, kMemo);
}

}  // namespace
}  // namespace pelvar::test
