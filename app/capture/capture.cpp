#include "app/capture/capture.h"

#include <string_view>
#include <vector>

#include "app/capture/jpeg_encoder.h"
#include "common/replace_file.h"

namespace pelvar::capture {

namespace {

constexpr int kStopImageWidth = 320;
constexpr int kStopImageHeight = 240;
constexpr std::uint8_t kStopImageGrey = 128;

// A frame is replaced often and is worthless after a power cut: no fsync.
void SaveJpeg(const std::string& file_name, const std::vector<unsigned char>& jpeg) {
  ReplaceFile(file_name, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()),
              Durability::kWritten);
}

// The frame from a grab: the pointer drawn (when shown), the right half
// black (Half), encoded, and the file replaced. Returns the file's bytes.
// With a `signal`, what it will say of the frame is worked out before the
// file is replaced (`coming`), so that the signal follows the file closely.
std::vector<unsigned char> FinishFrame(const GrabbedFrame& grabbed, const std::optional<Pointer>& shown,
                                       bool GrayScale, bool Half, const std::string& FileName,
                                       const FrameSignal* signal = nullptr,
                                       std::optional<FrameSignal::Coming>* coming = nullptr) {
  if (shown) {
    DrawCursor(grabbed.pixels, shown->image,
               {shown->position.x - grabbed.origin.x, shown->position.y - grabbed.origin.y});
  }
  if (Half) BlankRightHalf(grabbed.pixels);
  std::vector<unsigned char> jpeg = EncodeJpeg(grabbed.pixels, GrayScale ? JpegColour::kGrey : JpegColour::kColour);
  if (signal && coming) *coming = signal->FrameComing(jpeg);
  SaveJpeg(FileName, jpeg);
  return jpeg;
}

}  // namespace

void CaptureScreen(ScreenSource& screen, PointerSource& pointer, const std::string& FileName, bool ShowMouse,
                   bool GrayScale, bool Half) {
  if (ShowMouse) pointer.RequestPointer();
  const GrabbedFrame grabbed = screen.Grab();
  const std::optional<Pointer> shown = ShowMouse ? pointer.ReadPointer() : std::nullopt;
  FinishFrame(grabbed, shown, GrayScale, Half, FileName);
}

TickResult CaptureTick(ScreenSource& screen, PointerSource& pointer, StillFrameRule& rule, const std::string& FileName,
                       const FrameSettings& settings, FrameSignal* signal) {
  // The pointer's question travels with the source's own: the answer about
  // changes, or the grab itself where the source cannot tell.
  if (settings.show_pointer) pointer.RequestPointer();
  const ScreenChange change = screen.ChangeSinceLastGrab();
  std::optional<GrabbedFrame> grab;
  if (change == ScreenChange::kUnknown) grab = screen.Grab();
  const std::optional<Pointer> shown = settings.show_pointer ? pointer.ReadPointer() : std::nullopt;
  const TickPlan plan = rule.Plan(change, settings, shown, IdentifyFile(FileName));
  if (plan == TickPlan::kKeep) return TickResult::kKept;
  if (!grab) grab = screen.Grab();
  const GrabbedFrame& grabbed = *grab;
  // Where the source cannot tell, its pixels are kept (before the pointer is
  // drawn into them) and compared with those of the last write.
  const bool keep_pixels = change == ScreenChange::kUnknown;
  if (keep_pixels && rule.KeepPixels(grabbed) && plan == TickPlan::kCompare) return TickResult::kKept;
  rule.Forget();  // from here on, a failure leaves the next tick to write
  std::optional<FrameSignal::Coming> coming;
  std::vector<unsigned char> jpeg =
      FinishFrame(grabbed, shown, settings.grey, settings.half, FileName, signal, &coming);
  const std::optional<FileIdentity> written = IdentifyFile(FileName);
  // The signal names the frame only once the frame file holds it, and as
  // soon as it can: a page that reads the signal in between finds the frame
  // before, and the new one at its next look.
  if (signal) signal->FrameWritten(std::move(jpeg), written, coming);
  if (written) rule.Written(settings, shown, *written, keep_pixels);
  return TickResult::kWritten;
}

void MakeStopImage(const std::string& FileName) {
  Frame frame(kStopImageWidth, kStopImageHeight, kStopImageGrey);
  SaveJpeg(FileName, EncodeJpeg(frame.View(), JpegColour::kColour));
}

}  // namespace pelvar::capture
