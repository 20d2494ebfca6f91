#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvar::app {

// The capture interval in milliseconds that the viewer page takes from the
// text of its data-speed attribute (web/viewer.js, intervalFrom): the leading
// whole number as JavaScript's parseInt reads it; none, or one not above 0,
// gives 1000; the rest is held within 100 to 10,000.
int IntervalFromSpeedText(std::string_view speed_text);

// The value of the data-speed attribute of the page's <html> element, as a
// browser reads it (the first such attribute; names in any case; quoted or
// not; character references decoded), or nothing when the element has none.
std::optional<std::string> HtmlDataSpeed(std::string_view page);

}  // namespace pelvar::app
