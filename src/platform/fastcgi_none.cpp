// A build without libfcgi (Windows, or -DZIPCGI_FASTCGI=OFF): CGI only.
#include "platform/fastcgi.hpp"

bool StartedAsFastCgi() { return false; }

void ServeFastCgi(void (*)(const char* const*)) {}
