#pragma once

#include <QImage>
#include <QString>

namespace pelvar::joincode {

// Side of the square picture that the window shows beside the settings.
inline constexpr int kJoinCodeSide = 192;

// Width of the white margin around the symbol, in modules; readers need four.
inline constexpr int kQuietZoneModules = 4;

// Smallest module, in pixels, that a phone camera still reads off a screen at
// a few metres. A text that would need smaller modules gets no code.
inline constexpr int kMinModulePixels = 2;

// Draws `text` (as UTF-8) as a QR code into a kJoinCodeSide x kJoinCodeSide
// picture: black modules of a whole number of pixels each, the symbol centred,
// with at least kQuietZoneModules of white around it. Among the error
// correction levels it takes the strongest one that keeps the modules as large
// as the weakest level allows, so robustness never costs legibility.
// Returns a null QImage when no code can be made: empty text, a text with a NUL
// character, or one too long for modules of kMinModulePixels. Throws
// std::runtime_error when the encoder fails for another reason (out of memory).
QImage RenderJoinCode(const QString& text);

}  // namespace pelvar::joincode
