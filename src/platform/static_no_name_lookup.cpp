// Linked into the fully static program only. A static glibc cannot look host
// names up (that needs its shared NSS modules at run time), and libfcgi's
// only call of gethostbyname() binds a "host:port" socket of libfcgi's own
// (FCGX_OpenSocket), which this program never asks for: it answers on the
// socket it is started with. This definition stands in for glibc's, which
// the link would otherwise pull in (with a warning about exactly that).
#include <netdb.h>

extern "C" struct hostent* gethostbyname(const char* /*name*/) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}
