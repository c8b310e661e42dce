// How many threads a run may start.  More threads than processors do no
// work faster (the results never depend on the count), and each one costs
// the OpenMP runtime room on the main stack when its team starts: a count in
// the tens of thousands overflows it.  A limit on processes (ulimit -u, a
// container's pids limit) may allow fewer threads than asked: OpenMP then
// ends the process when its team cannot start, and GDAL's pool of worker
// threads waits for ever for the workers it could not start.
#ifndef TALVERON_THREAD_LIMITS_H
#define TALVERON_THREAD_LIMITS_H

#include <string>

// The processors this process may run on (its affinity), at least 1.
int usable_processors();

// How many more threads can be started now, probed by starting them (each
// waits until all are counted, then ends), up to `at_most`.
int startable_threads(int at_most);

// The thread count for a run that starts an OpenMP team of that many and a
// pool of as many for GDAL: the count asked for, lowered until both can be
// started, given that `startable` more threads can be.  At least 1 (one
// thread starts nothing).
int threads_within(int asked, int startable);

#endif
