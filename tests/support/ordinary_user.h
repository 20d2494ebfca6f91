#pragma once

// Tests of file rights mean nothing for root, whom the kernel lets write every
// file. A test program added with ORDINARY_USER (see tests/CMakeLists.txt)
// starts through RunAsOrdinaryUser, so it runs as an ordinary user even when
// the suite runs as root, as it does in CI.

#include <functional>

namespace pelvar::test {

// Runs `body` as an ordinary user and returns its result.
//
// Started by a user other than root, the process already is an ordinary user:
// `body` simply runs. Started as root, the process forks; the child becomes
// the user named by $PELVAR_TEST_USER (default "nobody") with that user's
// group and no other groups, and runs `body` with a private folder of that
// user as $TMPDIR and $HOME, no XDG folders of root's, and its own view of the
// built app folder (see DistDir()), since the build tree may be closed to
// that user. The parent waits for it, removes the private folder and returns
// the child's exit code (128 + signal when it was killed). Should the parent
// die, the kernel kills the child.
int RunAsOrdinaryUser(const std::function<int()>& body);

}  // namespace pelvar::test
