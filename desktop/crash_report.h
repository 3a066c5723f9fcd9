// A fatal signal (a crash, an abort) writes one line naming it and the
// stack of the thread that took it to standard error, which is where the
// log goes, before the process ends by that same signal. A user's report
// or a test's failure then shows where the program died instead of only
// that it did.
#pragma once

namespace rz {

// Installs the handlers once, early in the program's start; later calls do
// nothing.
void install_crash_report();

}  // namespace rz
