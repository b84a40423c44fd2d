// A build without the resident mode (Windows, or -DZIPCGI_FASTCGI=OFF): CGI only.
#include "fastcgi/fastcgi.hpp"

bool StartedAsFastCgi() { return false; }

void ServeFastCgi(void (*)(const char* const*)) {}

bool ServingFastCgi() { return false; }
