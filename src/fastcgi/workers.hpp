// The resident mode's processes: one supervisor that keeps a fixed number
// of workers on the listening socket, each of which serves many
// connections at once (fastcgi.cpp). The supervisor learns nothing from its
// workers but their ends: no memory is shared, no pipe is written, and no
// worker is started because others are busy. A worker that ends for any
// reason (a crash, an abort, its request limit, a signal) is replaced; a
// fork that fails is said on standard error and tried again after a pause
// that doubles, up to 10 seconds.
#pragma once

namespace fastcgi {

// Starts `workers` workers and supervises them. Returns true in each worker
// and false in the supervisor once it has been told to end (SIGTERM,
// SIGINT, SIGHUP) and its workers have ended, or when workers cannot start
// at all (eight in a row ended with a failure within a second of their
// start).
bool RunWorkers(unsigned workers);

}  // namespace fastcgi
