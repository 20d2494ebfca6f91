#pragma once

// The two kinds of temporary file that ReplaceFile uses, for the tests that
// run each behaviour with both: the nameless one (the normal case) and the
// named one (file systems without O_TMPFILE).

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/replace_file.h"

namespace pelvar::detail {

// For the names of the parameterized cases.
inline void PrintTo(TemporaryFiles kind, std::ostream* out) {
  *out << (kind == TemporaryFiles::kNamelessFirst ? "nameless" : "named");
}

}  // namespace pelvar::detail

namespace pelvar::test {

inline auto TemporaryKinds() {
  return ::testing::Values(detail::TemporaryFiles::kNamelessFirst, detail::TemporaryFiles::kNamedOnly);
}

inline std::string TemporaryKindName(const ::testing::TestParamInfo<detail::TemporaryFiles>& info) {
  return info.param == detail::TemporaryFiles::kNamelessFirst ? "Nameless" : "Named";
}

}  // namespace pelvar::test
