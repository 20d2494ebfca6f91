// scripts/relay: real nginx started by the script in front of the real page
// server, with simulated viewers that poll as the viewer page does.

#include <gtest/gtest.h>

#include <algorithm>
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

std::uint64_t PageHash(int port) { return HashOf(Parse(HttpExchange(port, "GET / HTTP/1.0\r\n\r\n")).body); }

// ---- Tests ----------------------------------------------------------------------------

class RelayTest : public ::testing::Test {
 protected:
  TempDir work_;
  Presenter presenter_;
};

// What nginx sends is what the page server sent: the same status line, every
// header field of the page server with its value, the same body; nginx adds
// only its own fields. Cached paths and passed-through paths alike.
TEST_F(RelayTest, AnswersPassUnchanged) {
  presenter_.Start();
  Relay relay(presenter_.url(), FreeTcpPort(), MakeRelayDir(work_, "relay"));
  const std::set<std::string> added_by_nginx = {"server", "date", "connection", "keep-alive", "accept-ranges"};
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

// 300 viewers polling at the capture interval through one relay for 20 s,
// while the picture changes three times.
TEST_F(RelayTest, ThreeHundredViewersThroughOneRelay) {
  constexpr int kViewers = 300;
  constexpr milliseconds kDuration = 20000ms;
  std::vector<std::string> frames;
  for (int variant = 0; variant < 4; ++variant) frames.push_back(DesktopFrame(variant));
  Expected expected;
  for (const std::string& frame : frames) expected.frames.push_back(HashOf(frame));
  expected.memo = HashOf(kMemo);

  presenter_.Start();
  expected.page = PageHash(presenter_.port());
  CountingDoor door(presenter_.port());
  Relay relay("http://127.0.0.1:" + std::to_string(door.port()), FreeTcpPort(), MakeRelayDir(work_, "relay"));

  const auto load_start = LoadClock::now();
  ViewerLoadOptions options;
  options.port = relay.port();
  options.viewers = kViewers;
  options.interval = kInterval;
  options.duration = kDuration;
  auto load = std::async(std::launch::async, [&] { return RunViewerLoad(options); });
  // The capture app's part: a new frame now and then, by replacement.
  std::vector<LoadClock::time_point> written(frames.size());
  for (std::size_t i = 1; i < frames.size(); ++i) {
    std::this_thread::sleep_until(load_start + std::chrono::milliseconds(500 + 5000 * static_cast<int>(i)));
    written[i] = LoadClock::now();
    presenter_.ShowFrame(frames[i]);
  }
  const std::vector<ViewerAnswer> answers = load.get();
  const auto load_end = LoadClock::now();

  ExpectOnlyWholeFiles(answers, expected);
  const auto pictures = std::count_if(answers.begin(), answers.end(),
                                      [](const ViewerAnswer& a) { return a.path == ViewerPath::kPicture; });
  // The viewers kept their pace (one picture a second each, allowing for a slow start).
  EXPECT_GE(pictures, kViewers * 18) << "picture requests answered";

  // Upstream hears of each path at most once in each one-second slot that
  // the run touches, plus one for the slot in which a request was under way
  // when the run began.
  const auto counts = door.CountsBetween(load_start, load_end);
  const int slots = static_cast<int>(std::ceil(Seconds(load_end - load_start))) + 1;
  for (const char* path : {"/", "/desktop.jpg", "/memo.txt"}) {
    const int count = counts.count(path) ? counts.at(path) : 0;
    EXPECT_LE(count, slots + 1) << path << " reached the page server " << count << " times in " << slots << " slots";
  }
  // ...and the picture was fetched anew in most of them.
  EXPECT_GE(counts.count("/desktop.jpg") ? counts.at("/desktop.jpg") : 0, slots - 4);
  for (const auto& [path, count] : counts) {
    EXPECT_TRUE(path == "/" || path == "/desktop.jpg" || path == "/memo.txt") << path << " reached the page server";
  }

  // A new frame reaches every viewer within two intervals (one while the
  // relay's copy is fresh, one until the viewer asks again), plus 0.5 s for
  // the transfers on this small shared machine.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto latest = ExpectArrivedWithin(answers, kViewers, expected.frames[i], written[i], 2 * kInterval + 500ms,
                                            "frame " + std::to_string(i));
    std::printf("frame %zu reached the last viewer %.2f s after it was written\n", i, Seconds(latest));
  }
  std::printf("%zu answers (%ld pictures) in %.1f s; page server requests:", answers.size(),
              static_cast<long>(pictures), Seconds(load_end - load_start));
  for (const auto& [path, count] : counts) std::printf(" %s %d", path.c_str(), count);
  std::printf("\n");
}

}  // namespace
}  // namespace pelvar::test
