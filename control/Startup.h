#pragma once

// Start-up: sets up the global state and the event sources, writes "ready" and parks the main
// thread for good. Returns only when start-up itself fails (status 2).
int runMullwick(int argc, char** argv);
