// The supervision loop of the initial thread and the orderly exit.
#pragma once

// Runs the loop until no task is left or 5 s after the latest SIGINT or SIGTERM.
void superviseTasks();

// Tears the system down in order and returns the restart action. When tasks are still running,
// shared state they may use is left in place and the process ends here with _exit.
int orderlyExit();
