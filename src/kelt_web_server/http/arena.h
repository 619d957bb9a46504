// The allocator settings of the web service. Each connection runs on a thread of its own, and
// each such thread allocates from an allocator arena of its own; the limits here keep a burst
// of large replies from leaving the service hundreds of megabytes large, and the trims hand
// back what idle arenas hold.
#pragma once

namespace kelt::kelt_web_server::http {

// Sets the allocator's fixed limits, once per process (the first Server does).
void BoundAllocatorArenas();

// Hands back to the system what the calling thread's allocator arena holds free, at its end
// too (which the server's allocator limits keep from one request to the next, and which only
// the arena's own thread can give back), and what every other arena holds free between its
// blocks. For long-lived threads that have been idle a while.
void TrimThreadArena();
// The same for the arenas of threads that have ended (the server's own idle trim).
void TrimArenas();

}  // namespace kelt::kelt_web_server::http
