/*
 * Checks that GuideUrl points at docs/guide.html inside the given app folder as a properly escaped
 * local file URL. It also checks that the built app folder ships the same guide as the source
 * tree, that the guide loads nothing from the network, and that it quotes the window's own texts.
 */
#include "app/guide_location.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/test_support.h"

namespace pelvar {
namespace {

TEST(GuideLocation, UrlIsTheGuideInTheAppFolderWithSpecialCharactersEscaped) {
  const QUrl url = GuideUrl("/home/ana maria/Pelvar #2/");
  EXPECT_TRUE(url.isLocalFile());
  EXPECT_EQ(url.toLocalFile().toStdString(), "/home/ana maria/Pelvar #2/docs/guide.html");
  // In the encoded form each space becomes %20 and '#' becomes %23, so "Pelvar #2" reads
  // "Pelvar%20%232" and the '#' cannot be taken for a fragment.
  EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), "file:///home/ana%20maria/Pelvar%20%232/docs/guide.html");
}

TEST(GuideLocation, BuiltAppFolderHoldsTheGuideAndItNeedsNoNetwork) {
  // The shipped copy is found through GuideUrl itself, so the test fails if the URL and the built
  // layout disagree.
  const std::string shipped = test::ReadFile(GuideUrl(test::DistDir() + "/").toLocalFile().toStdString());
  EXPECT_EQ(shipped, test::ReadFile(PELVAR_SOURCE_DIR "/docs/guide/guide.html"));
  // Self-contained: no style sheet, script, picture or font fetched from elsewhere.
  const std::regex external(R"((src|href)\s*=\s*["']?\s*(https?:)?//|url\(\s*["']?(https?:)?//|@import)",
                            std::regex::icase);
  // The pattern catches src or href attributes and CSS url() values that start with "//" or
  // "http(s)://", and any @import, in any letter case.
  EXPECT_FALSE(std::regex_search(shipped, external));
  // The texts the guide explains are the window's own.
  for (const char* text : {"Show Mouse Pointer", "GrayScale", "Screen 1/2", "Automatic start", "[ Pause ]",
                           "ufw allow 8080/tcp", "mirvo.ini", "web/memo.txt"}) {
    EXPECT_NE(shipped.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pelvar
