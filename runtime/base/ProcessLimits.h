// Limits of the process that the server sets for itself at start.
#pragma once
#include <cstdint>

// Raises the soft limit of open descriptors to the hard one: a shell or service manager often
// starts a process at 1,024, far below what a server of thousands of connections needs (and a
// closed connection keeps its descriptor a moment longer). Returns the soft limit in force.
uint64_t RaiseOpenFileLimit();
