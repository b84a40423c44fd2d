// The resident mode: a FastCGI process manager (spawn-fcgi, a systemd socket
// unit, mod_fcgid, IIS) starts the program with standard input a listening
// socket, and one process answers request after request on it.
#pragma once

// Whether standard input is a listening socket, the standard sign of a
// FastCGI start. Always false in a build without FastCGI.
bool StartedAsFastCgi();

// Accepts requests on standard input until it fails, answering each with
// `answer` given that request's variables, its output going to the request
// (SetOutputSink). Confines the process once, before the first request
// (ConfineToServing). Returns when no more requests can be accepted.
void ServeFastCgi(void (*answer)(const char* const* environment));

// Whether this process serves FastCGI requests (ServeFastCgi was called).
bool ServingFastCgi();
