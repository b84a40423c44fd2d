#include <exception>

#include "dispatch.hpp"
#include "fastcgi/fastcgi.hpp"
#include "platform/request_body.hpp"

namespace {

// The exit status is 0 whatever was answered: failures go to the client as
// pages, and whatever was written of an answer stays written.
void Answer(const char* const* environment) {
    try {
        RunRequest(environment);
    } catch (const std::exception&) {
    }
}

}  // namespace

// A CGI request arrives in the environment; a FastCGI process manager hands
// over a listening socket as standard input instead, and then every request
// on it is answered by this one process. No argument is read.
int main(int /*argc*/, char** /*argv*/, char** envp) {
    if (StartedAsFastCgi()) {
        ServeFastCgi(Answer);
    } else {
        // Before any byte of the answer, so that the server is done
        // writing the body when the program exits.
        DiscardRequestBody(envp);
        Answer(envp);
    }
    return 0;
}
