#include "app/capture/frame_signal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <random>
#include <string_view>
#include <utility>

#include "common/replace_file.h"

namespace pelvar::capture {

namespace {

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

// splitmix64's finaliser: spreads the clock's bits over the whole word.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 64 bits from the system's random device, mixed with the wall clock in
// nanoseconds: two runs differ even where a random device were to repeat
// itself (old MinGW runtimes had a deterministic one).
std::uint64_t SystemRandom() {
  std::random_device device;
  const std::uint64_t drawn = (std::uint64_t{device()} << 32) ^ device();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return drawn ^ Mix(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

}  // namespace

std::uint32_t Crc32(std::span<const unsigned char> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const unsigned char byte : bytes) c = kCrcTable[(c ^ byte) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

FrameSignal::FrameSignal(std::string signal_file, RandomSource random, std::uint32_t first_sequence)
    : file_(std::move(signal_file)), random_(random ? std::move(random) : RandomSource(SystemRandom)),
      sequence_(first_sequence) {
  NewRun();
}

void FrameSignal::NewRun() { run_ = random_(); }

FrameSignal::Coming FrameSignal::FrameComing(std::span<const unsigned char> frame) const {
  Coming coming;
  coming.size = frame.size();
  coming.same = named_ && std::ranges::equal(frame, frame_);
  coming.crc = coming.same ? crc_ : Crc32(frame);
  coming.named = naming_;
  return coming;
}

void FrameSignal::FrameWritten(std::vector<unsigned char> frame, const std::optional<FileIdentity>& written,
                               const std::optional<Coming>& coming) {
  frame_identity_ = written;
  // FrameComing's work holds while nothing else was named since.
  const bool prepared = coming && coming->size == frame.size() && coming->named == naming_;
  const bool same = prepared ? coming->same : named_ && std::ranges::equal(frame, frame_);
  if (!same) {
    if (given_) {
      // A sequence number that starts again comes with a new run: an
      // identity is never given twice.
      if (sequence_ == std::numeric_limits<std::uint32_t>::max()) {
        NewRun();
        sequence_ = 0;
      } else {
        ++sequence_;
      }
    }
    given_ = true;
    crc_ = prepared ? coming->crc : Crc32(frame);
    frame_ = std::move(frame);
    named_ = true;
    ++naming_;
  }
  WriteQuietly();
}

void FrameSignal::KeepAlive(const std::optional<FileIdentity>& frame_file_now) {
  if (named_ && frame_file_now != frame_identity_) {
    // Someone else wrote the frame file (or removed it): what it holds is
    // not known here.
    named_ = false;
    frame_.clear();
    ++naming_;
  }
  WriteQuietly();
}

void FrameSignal::Withdraw() {
  named_ = false;
  frame_.clear();
  ++naming_;
  Write();
}

void FrameSignal::WriteQuietly() {
  try {
    Write();
  } catch (const std::exception&) {
    // write_pending_ says so; the next beat tries again.
  }
}

void FrameSignal::Write() {
  ++beat_;
  write_pending_ = true;
  // A frame is not fsynced, nor is its signal.
  ReplaceFile(file_, Text(), Durability::kWritten);
  write_pending_ = false;
}

std::string FrameSignal::Identity() const {
  if (!named_) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%016" PRIx64 "-%" PRIu32, run_, sequence_);
  return text;
}

std::string FrameSignal::Text() const {
  char text[128];
  if (named_) {
    std::snprintf(text, sizeof text, "pelvar-frame/1 %s %" PRIu64 " %08" PRIx32 " %" PRIu64 "\r\n",
                  Identity().c_str(), static_cast<std::uint64_t>(frame_.size()), crc_, beat_);
  } else {
    std::snprintf(text, sizeof text, "pelvar-frame/1 - - - %" PRIu64 "\r\n", beat_);
  }
  return text;
}

}  // namespace pelvar::capture
