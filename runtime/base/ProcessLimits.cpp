/*
 * Lifts the soft descriptor limit and reports it, or 0 when it cannot be read; a refused raise
 * reports the old limit.
 */
#include "runtime/base/ProcessLimits.h"

#include <sys/resource.h>

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}
