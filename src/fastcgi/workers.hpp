// The resident mode's processes: one supervisor that keeps a number of
// workers on the listening socket, each of which answers connection after
// connection. A worker that ends for any reason (a crash, an abort, its
// request limit) is replaced. While every worker is busy (slow clients,
// behind a server that does not buffer answers) one more is started, up to
// a ceiling, so that slow clients cannot stop service; once the rush is
// over the extra workers end as they become free, or after a second
// without a connection.
#pragma once

namespace fastcgi {

struct Pool {
    unsigned workers = 1;  // workers kept at all times
    unsigned most = 1;     // workers at most, while all are busy
};

// A worker's own slot on the board that the supervisor reads.
class Worker {
public:
    // Waiting for the next connection.
    void Waiting();
    // Busy with a connection: the supervisor is told when none waits now.
    void Busy();
    // More workers than are kept run now.
    bool Extra() const;
    // More workers than are kept run, and another waits for connections:
    // this one may end.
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
