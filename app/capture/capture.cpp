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

}  // namespace

void CaptureScreen(ScreenSource& screen, PointerSource& pointer, const std::string& FileName, bool ShowMouse,
                   bool GrayScale, bool Half) {
  if (ShowMouse) pointer.RequestPointer();
  const GrabbedFrame grabbed = screen.Grab();
  if (ShowMouse) {
    if (const std::optional<Pointer> shown = pointer.ReadPointer()) {
      DrawCursor(grabbed.pixels, shown->image,
                 {shown->position.x - grabbed.origin.x, shown->position.y - grabbed.origin.y});
    }
  }
  if (Half) BlankRightHalf(grabbed.pixels);
  SaveJpeg(FileName, EncodeJpeg(grabbed.pixels, GrayScale ? JpegColour::kGrey : JpegColour::kColour));
}

void MakeStopImage(const std::string& FileName) {
  Frame frame(kStopImageWidth, kStopImageHeight, kStopImageGrey);
  SaveJpeg(FileName, EncodeJpeg(frame.View(), JpegColour::kColour));
}

}  // namespace pelvar::capture
