// The relay benchmark: simulated viewers (tests/relay/viewer_load) against the
// real page server, with and without a relay started by scripts/relay, on
// this machine. Run it with bench/relay/run_bench.sh, which gives it a private
// PID namespace.
//
//   relay_bench [SECONDS [VIEWERS...]]
//
// 1. 300 viewers at a 1000 ms interval straight at the page server, then
//    through one relay: what the page server receives and the CPU it spends.
// 2. One relay with more and more viewers at 1000 ms (VIEWERS, by default 300
//    1000 2000 3000): the requests and frame bytes per second it serves, its
//    CPU, and how long the viewers wait for a picture.
// 3. One relay with 200 viewers asking as fast as they can.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/relay_support.h"
#include "tests/relay/viewer_load.h"
#include "tests/support/test_support.h"

namespace pelvar::test {
namespace {

using std::chrono::milliseconds;

double Seconds(LoadClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The machine's load averages: the figures mean little on a busy machine.
std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one run of the viewers saw.
// The machine's CPU ticks from /proc/stat: all, spent on niced processes
// (other people's builds, here), stolen by the host, idle.
struct MachineTicks {
  double total = 0, nice = 0, steal = 0, idle = 0;
};

MachineTicks ReadMachineTicks() {
  const std::string stat = ReadFile("/proc/stat");
  std::istringstream line(stat.substr(0, stat.find('\n')));
  std::string name;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  line >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return {user + nice + system + idle + iowait + irq + softirq + steal, nice, steal, idle + iowait};
}

struct Run {
  std::vector<ViewerAnswer> answers;
  double seconds = 0;
  double client_cpu = 0;  // the simulated viewers' own CPU time
  MachineTicks machine;   // during the run
};

// The viewers run while the presenter's frame changes once a second, as the
// capture app changes it; `measure` brackets the run.
Run RunViewers(const ViewerLoadOptions& options, const std::string& frame_file,
               const std::vector<std::string>& frames) {
  std::atomic<bool> done{false};
  std::thread capture([&] {
    for (std::size_t i = 1; !done; ++i) {
      WriteFrame(frame_file, frames[i % frames.size()]);
      for (int step = 0; step < 10 && !done; ++step) std::this_thread::sleep_for(100ms);
    }
  });
  Run run;
  const MachineTicks ticks_before = ReadMachineTicks();
  const auto start = LoadClock::now();
  auto load = std::async(std::launch::async, [&] {
    const double before = ThreadCpuSeconds();
    auto answers = RunViewerLoad(options);
    return std::make_pair(std::move(answers), ThreadCpuSeconds() - before);
  });
  auto [answers, client_cpu] = load.get();
  run.seconds = Seconds(LoadClock::now() - start);
  const MachineTicks ticks_after = ReadMachineTicks();
  run.machine = {ticks_after.total - ticks_before.total, ticks_after.nice - ticks_before.nice,
                 ticks_after.steal - ticks_before.steal, ticks_after.idle - ticks_before.idle};
  done = true;
  capture.join();
  run.answers = std::move(answers);
  run.client_cpu = client_cpu;
  return run;
}

struct Summary {
  double requests_per_second = 0;
  double pictures_per_second = 0;
  double frame_megabytes_per_second = 0;  // picture bodies only
  long failures = 0;
  std::string failure_reasons;
  double median_ms = 0, p95_ms = 0, max_ms = 0;  // picture requests, from start to the last byte
};

Summary Summarize(const Run& run) {
  Summary summary;
  std::vector<double> waits;
  double frame_bytes = 0;
  for (const ViewerAnswer& answer : run.answers) {
    if (answer.status != 200 || !answer.complete) ++summary.failures;
    if (answer.path != ViewerPath::kPicture) continue;
    waits.push_back(std::chrono::duration<double, std::milli>(answer.finished - answer.started).count());
    if (answer.status == 200) frame_bytes += static_cast<double>(answer.body_size);
  }
  std::sort(waits.begin(), waits.end());
  std::map<std::string, long> reasons;
  for (const ViewerAnswer& answer : run.answers) {
    if (answer.status != 200 || !answer.complete) {
      ++reasons[answer.failure.empty() ? "status " + std::to_string(answer.status) : answer.failure];
    }
  }
  for (const auto& [reason, count] : reasons) summary.failure_reasons += "; " + std::to_string(count) + " " + reason;
  summary.requests_per_second = static_cast<double>(run.answers.size()) / run.seconds;
  summary.pictures_per_second = static_cast<double>(waits.size()) / run.seconds;
  summary.frame_megabytes_per_second = frame_bytes / run.seconds / 1e6;
  if (!waits.empty()) {
    summary.median_ms = waits[waits.size() / 2];
    summary.p95_ms = waits[waits.size() * 95 / 100];
    summary.max_ms = waits.back();
  }
  return summary;
}

// The presenter's side: the page server in a temporary app folder.
struct Presenter {
  AppFolder app;
  std::vector<std::string> frames;
  std::optional<ChildProcess> server;

  Presenter() {
    app.WriteSettings("Speed=1000\r\nTitle=Relay benchmark\r\n");
    frames = {DesktopFrame(1), DesktopFrame(2)};
    WriteFrame(app.web("desktop.jpg"), frames[0]);
    WriteFile(app.web("memo.txt"), "Hello World!\r\nThe memo of the benchmark.\r\n");
    server.emplace(std::vector<std::string>{app / "mirvoconsole"}, app.Env());
    if (!WaitUntil([this] { return PortAnswers(app.port()); }))
      throw std::runtime_error("the page server did not start");
  }
  double Cpu() { return CpuSeconds({server->pid()}); }
};

ViewerLoadOptions Options(int port, int viewers, milliseconds interval, double seconds, bool keep_alive) {
  ViewerLoadOptions options;
  options.port = port;
  options.viewers = viewers;
  options.interval = interval;
  options.duration = milliseconds(static_cast<long>(seconds * 1000));
  options.keep_alive = keep_alive;
  return options;
}

void PrintRun(const char* label, const Run& run, const Summary& summary) {
  std::printf(
      "  %-34s %8.0f req/s %7.0f pictures/s %7.1f MB/s of frames; picture wait median %.0f ms, p95 %.0f ms, "
      "max %.0f ms; %ld failed; viewers' own CPU %.0f%%\n",
      label, summary.requests_per_second, summary.pictures_per_second, summary.frame_megabytes_per_second,
      summary.median_ms, summary.p95_ms, summary.max_ms, summary.failures, 100 * run.client_cpu / run.seconds);
  if (!summary.failure_reasons.empty()) std::printf("    failures: %s\n", summary.failure_reasons.c_str() + 2);
  const MachineTicks& machine = run.machine;
  if (machine.total > 0) {
    std::printf("    the machine meanwhile: %.0f%% idle, %.0f%% niced processes, %.0f%% stolen by the host\n",
                100 * machine.idle / machine.total, 100 * machine.nice / machine.total,
                100 * machine.steal / machine.total);
  }
}

int Main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  std::vector<int> crowd;
  for (int i = 2; i < argc; ++i) crowd.push_back(std::atoi(argv[i]));
  if (crowd.empty()) crowd = {300, 1000, 2000, 3000};
  std::printf("relay benchmark: %.0f s a run, %u cores (load average %s), frame of %zu bytes, interval 1000 ms\n",
              seconds, std::thread::hardware_concurrency(), LoadAverage().c_str(), DesktopFrame(1).size());

  Presenter presenter;
  TempDir work;

  // 1. 300 viewers, without and with a relay.
  std::printf("\n300 viewers at 1000 ms\n");
  {
    const double cpu_before = presenter.Cpu();
    const Run run = RunViewers(Options(presenter.app.port(), 300, 1000ms, seconds, false),
                               presenter.app.web("desktop.jpg"), presenter.frames);
    const double cpu = presenter.Cpu() - cpu_before;
    const Summary summary = Summarize(run);
    PrintRun("straight at the page server:", run, summary);
    std::printf("  %-34s %8.1f req/s, CPU %.1f%% of a core (%.1f ms a second)\n", "  the page server received",
                summary.requests_per_second, 100 * cpu / run.seconds, 1000 * cpu / run.seconds);
  }
  {
    CountingDoor door(presenter.app.port());
    Relay relay("http://127.0.0.1:" + std::to_string(door.port()), FreeTcpPort(), MakeRelayDir(work, "relay"));
    const std::vector<pid_t> nginx = ProcessTree(relay.NginxMaster());
    const double cpu_before = presenter.Cpu(), nginx_before = CpuSeconds(nginx);
    const auto start = LoadClock::now();
    const Run run = RunViewers(Options(relay.port(), 300, 1000ms, seconds, true), presenter.app.web("desktop.jpg"),
                               presenter.frames);
    const auto end = LoadClock::now();
    const double cpu = presenter.Cpu() - cpu_before, nginx_cpu = CpuSeconds(nginx) - nginx_before;
    const Summary summary = Summarize(run);
    PrintRun("through one relay:", run, summary);
    int received = 0;
    std::string by_path;
    for (const auto& [path, count] : door.CountsBetween(start, end)) {
      received += count;
      by_path += " " + path + " " + std::to_string(count);
    }
    std::printf("  %-34s %8.1f req/s (%s in %.1f s), CPU %.1f%% of a core (%.1f ms a second)\n",
                "  the page server received", received / run.seconds, by_path.c_str() + 1, run.seconds,
                100 * cpu / run.seconds, 1000 * cpu / run.seconds);
    std::printf("  %-34s CPU %.1f%% of a core\n", "  nginx", 100 * nginx_cpu / run.seconds);
  }

  // 2. One relay, ever more viewers.
  std::printf("\nOne relay, more viewers at 1000 ms\n");
  {
    Relay relay("http://127.0.0.1:" + std::to_string(presenter.app.port()), FreeTcpPort(), MakeRelayDir(work, "crowd"));
    const std::vector<pid_t> nginx = ProcessTree(relay.NginxMaster());
    for (const int viewers : crowd) {
      const double nginx_before = CpuSeconds(nginx);
      const Run run = RunViewers(Options(relay.port(), viewers, 1000ms, seconds, true),
                                 presenter.app.web("desktop.jpg"), presenter.frames);
      const double nginx_cpu = CpuSeconds(nginx) - nginx_before;
      const std::string label = std::to_string(viewers) + " viewers:";
      PrintRun(label.c_str(), run, Summarize(run));
      std::printf("  %-34s CPU %.1f%% of a core\n", "  nginx", 100 * nginx_cpu / run.seconds);
    }

    // 3. As fast as they can.
    std::printf("\nOne relay, 200 viewers asking as fast as they can\n");
    const double nginx_before = CpuSeconds(nginx);
    const Run run =
        RunViewers(Options(relay.port(), 200, 1ms, seconds, true), presenter.app.web("desktop.jpg"), presenter.frames);
    const double nginx_cpu = CpuSeconds(nginx) - nginx_before;
    PrintRun("200 viewers, no pause:", run, Summarize(run));
    std::printf("  %-34s CPU %.1f%% of a core\n", "  nginx", 100 * nginx_cpu / run.seconds);
  }
  std::printf("\nload average at the end: %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace pelvar::test

int main(int argc, char** argv) {
  try {
    return pelvar::test::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "relay_bench: %s\n", error.what());
    return 1;
  }
}
