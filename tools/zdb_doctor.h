// zdb doctor: checks that the file system under a register shares it safely between processes
// (and, on a network file system, between machines).
#pragma once

namespace tools {

inline constexpr const char* kDoctorUsage = "zdb doctor PATH [--via DIR]";
inline constexpr const char* kDoctorHelp =
    "Tests the file system that PATH (a register or a directory) lives on: byte-range locks "
    "conflict between processes and are visible, a write under a lock is seen by the next reader, "
    "a file's new length is seen, and a counter kept under locks by four processes ends exact. "
    "With --via the helper processes use DIR for the same directory: a second mount of a network "
    "volume, as another machine sees it. Each failing property is named with what it means. Exit "
    "0 when sharing is safe, 1 otherwise.";

// argv[0] is "doctor"; also runs the test's helper processes ("doctor --child ROLE FILE").
int doctorCommand(int argc, char** argv);

}  // namespace tools
