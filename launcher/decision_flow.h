// The stub's control flow: registered installer or unpacked copy, launch, clean-up, and the
// one message of a run.
#pragma once

// Main thread only. Decides which installer to start, starts it on the stub's own file and
// returns after it has ended. Returns the message for the user (a C-heap string the caller
// owns) or null when there is nothing to tell.
char* RunDecisionFlow(const char* tempDir);
