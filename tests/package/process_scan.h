#pragma once

// Finding processes after the fact: tests of scripts that start programs
// detached check by these that nothing they started is left running.

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelvar::test {

// Live processes of this user whose executable is `executable` (a full path;
// a process whose file was replaced or removed meanwhile still counts).
std::vector<pid_t> ProcessesOfExecutable(const std::string& executable);

// Live processes of this user whose executable lies in `folder` or below.
std::vector<pid_t> ProcessesRunningFrom(const std::string& folder);

// Live processes of this user whose environment holds the entry `entry`
// ("NAME=value"): everything started below a program given that entry.
std::vector<pid_t> ProcessesWithEnvironment(const std::string& entry);

// "pid: command line" of each process, for failure messages.
std::string Describe(const std::vector<pid_t>& pids);

}  // namespace pelvar::test
