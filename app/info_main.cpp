// mirvoinfo: what the capture app and the viewer page would choose, for the
// scripts (scripts/demo, scripts/relay), so that they never choose otherwise.
//
//   mirvoinfo address     the address under which viewers reach this host, as
//                         the app shows it ("0.0.0.0" when there is none)
//   mirvoinfo interval    reads a viewer page on stdin and prints the capture
//                         interval in ms that the page takes from it; exit
//                         code 3 when the page carries no data-speed

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/local_ip.h"
#include "app/page_interval.h"

int main(int argc, char** argv) {
  try {
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command == "address") {
      std::cout << pelvar::app::GetLocalIP() << '\n';
      return 0;
    }
    if (command == "interval") {
      const std::string page((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      const auto speed = pelvar::app::HtmlDataSpeed(page);
      if (!speed) {
        std::cerr << "mirvoinfo: the page's <html> element has no data-speed\n";
        return 3;
      }
      std::cout << pelvar::app::IntervalFromSpeedText(*speed) << '\n';
      return 0;
    }
    std::cerr << "usage: mirvoinfo address | mirvoinfo interval <PAGE\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "mirvoinfo: " << error.what() << '\n';
    return 1;
  }
}
