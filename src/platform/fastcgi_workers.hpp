// The resident mode's processes: one supervisor that keeps a number of
// workers waiting on the listening socket, each of which answers
// connection after connection. A worker that ends for any reason (a crash,
// an abort, its request limit) is replaced; while every worker is busy with
// a slow client, more are started, up to a ceiling, so that slow clients
// cannot stop service.
#pragma once

namespace fastcgi {

struct Pool {
    unsigned waiting = 1;  // workers kept waiting for a connection
    unsigned most = 1;     // workers at most, waiting and busy
};

// A worker's own slot on the board that the supervisor reads.
class Worker {
public:
    // Waiting for the next connection.
    void Waiting();
    // Busy with a connection: the supervisor may start another.
    void Busy();
    // Enough other workers wait already: this one may end.
    bool Surplus() const;

private:
    friend bool RunWorkers(const Pool& pool, Worker& worker);
    unsigned slot_ = 0;
};

// Starts the workers and supervises them. Returns true in each worker
// (with `worker` its slot) and false in the supervisor once it has been
// told to end (SIGTERM, SIGINT, SIGHUP) and its workers have ended, or
// when workers cannot start at all.
bool RunWorkers(const Pool& pool, Worker& worker);

}  // namespace fastcgi
