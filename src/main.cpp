#include <exception>

#include "request/dispatch.hpp"

// The CGI request arrives in the environment; no argument is read. The exit
// status is 0 whatever was answered: failures go to the client as pages.
int main(int /*argc*/, char** /*argv*/, char** envp) {
    try {
        RunRequest(envp);
    } catch (const std::exception&) {
        // Whatever was written stays written; the response just ends here.
    }
    return 0;
}
