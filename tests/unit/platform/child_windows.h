#pragma once

// The platform tests' program doubles as the child process of the Windows process tests: started
// with VESK_SPAWN_HELPER naming a mode (and this filter), it runs only SpawnHelper.Child, which
// does what the mode says (see spawn_windows_test.cpp):
//   args        writes its arguments after the filter, one per line, to VESK_SPAWN_OUT
//   env         writes its VESK_DUP entries to VESK_SPAWN_OUT
//   wait        runs until its standard input ends
//   print       writes "out ünï\n" to standard output, "err\n" to standard error, and exits with
//               the status in VESK_SPAWN_EXIT
//   linger      sleeps until it is killed (ten minutes at most)
//   hold        opens VESK_SPAWN_OUT without sharing deletion, creates VESK_SPAWN_OUT.held, and
//               lingers (the end-to-end checks use it to lock a state file during a save)
//   grandchild  starts a lingering child of its own, writes its id to VESK_SPAWN_OUT, and waits for
//               it, or with VESK_SPAWN_EXIT set exits at once with that status
//   detach      starts a detached lingering child and writes its id to VESK_SPAWN_OUT
namespace vesk::platform::test {

inline constexpr const char* kChildFilter = "--gtest_filter=SpawnHelper.Child";

}  // namespace vesk::platform::test
