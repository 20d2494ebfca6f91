#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/capture/still_frame_rule.h"

// The frame signal: a tiny file beside the frame file that names the frame
// the frame file holds, so that a viewer page downloads the frame only when
// it changed (docs/capture.md, "The frame signal"; the page's side in
// docs/web.md). One line of text:
//
//   pelvar-frame/1 <identity> <length> <crc32> <beat>   a frame is named
//   pelvar-frame/1 - - - <beat>                         no frame is named
//
// - identity: <run>-<sequence>; the run is 16 random hex digits drawn when
//   the signal is made and again whenever the sequence would wrap, so no
//   other frame, of this run, a later one or an earlier one, has it;
// - length and crc32 (8 hex digits, the CRC-32 of zlib and PNG): of the
//   frame file's bytes, so that a page can tell whether the bytes it
//   received are the frame named (a relay keeps the two at different
//   moments);
// - beat: counts every write of the signal. The app rewrites the signal at
//   least every kBeatPeriod while it shares, so a page stops trusting a
//   signal that no longer changes (the app crashed or hangs).
//
// Order of the writes: the frame file is replaced first, then the signal;
// anything else that writes the frame file (the stop image) withdraws the
// signal first. So the signal never names a frame that the file does not
// hold, but for the moment between the two replacements, and for at most
// one beat after someone else replaced the frame file (KeepAlive looks).

namespace pelvar::capture {

// CRC-32 (the reflected polynomial 0xEDB88320 of zlib, PNG and Ethernet).
// The page computes the same in its script; the Windows build has no zlib.
std::uint32_t Crc32(std::span<const unsigned char> bytes);

class FrameSignal {
 public:
  // How often the app rewrites the signal while it shares, at the least.
  static constexpr int kBeatPeriodMs = 1000;

  using RandomSource = std::function<std::uint64_t()>;

  // For the signal file `signal_file`. `random` gives each run's 64 bits
  // (std::random_device by default); `first_sequence` is the sequence
  // number of the first frame (tests start near the wrap).
  explicit FrameSignal(std::string signal_file, RandomSource random = {}, std::uint32_t first_sequence = 1);

  // What the signal will say of a frame, worked out before the frame file is
  // replaced (the comparison with the frame named, the checksum), so that
  // the signal can follow the frame file closely.
  struct Coming {
    std::size_t size = 0;
    std::uint32_t crc = 0;
    bool same = false;         // the bytes the signal names already
    std::uint64_t named = 0;   // which naming `same` compared with
  };
  Coming FrameComing(std::span<const unsigned char> frame) const;

  // Right after the frame file was replaced with `frame`; `written`: the
  // frame file's identity read after that write; `coming`: FrameComing of
  // these very bytes, when it was asked. Names the frame: a new identity,
  // unless the bytes are those the signal names already. Never throws: a
  // signal that cannot be written is written again at the next KeepAlive
  // (until then it names the frame before, and stops changing).
  void FrameWritten(std::vector<unsigned char> frame, const std::optional<FileIdentity>& written,
                    const std::optional<Coming>& coming = std::nullopt);
  void FrameWritten(std::span<const unsigned char> frame, const std::optional<FileIdentity>& written) {
    FrameWritten(std::vector<unsigned char>(frame.begin(), frame.end()), written);
  }

  // At least every kBeatPeriodMs while sharing runs (Start and Pause):
  // rewrites the signal with the next beat. When the frame file is no
  // longer the one of the last FrameWritten (`frame_file_now`: its identity
  // now; someone replaced or removed it), the signal names no frame from
  // here on. Never throws.
  void KeepAlive(const std::optional<FileIdentity>& frame_file_now);

  // Names no frame from here on; before the frame file is written by other
  // means than FrameWritten (the stop image), and when sharing stops.
  // Throws FileCreateError when the signal cannot be written (the caller
  // decides: the stop image is written all the same).
  void Withdraw();

  // The line the signal file holds after the last successful write (or
  // would hold, after a failed one).
  std::string Text() const;
  // The identity of the frame named; empty when none.
  std::string Identity() const;
  // Whether the last write failed.
  bool WritePending() const { return write_pending_; }

 private:
  void Write();  // throws FileCreateError
  void WriteQuietly();
  void NewRun();

  std::string file_;
  RandomSource random_;
  std::uint64_t run_ = 0;
  std::uint32_t sequence_ = 0;
  bool given_ = false;  // sequence_ was given to a frame
  std::uint64_t beat_ = 0;
  bool named_ = false;  // a frame is named
  std::vector<unsigned char> frame_;  // its bytes
  std::uint32_t crc_ = 0;
  std::optional<FileIdentity> frame_identity_;  // the frame file right after that write
  bool write_pending_ = false;
  std::uint64_t naming_ = 0;  // counts every change of what is named
};

}  // namespace pelvar::capture
