// The asynchronous runtime's context of the calling thread. Each runtime thread runs exactly one
// single-threaded io_context; code started on such a thread (a route handler's deferred work) can
// run tasks on it without seeing the networking library.
#pragma once

namespace boost::asio {
class io_context;
}

namespace qf {

// nullptr on threads that do not run a runtime context (the blocking pool, the shell).
boost::asio::io_context* current_io_context();
void set_current_io_context(boost::asio::io_context* context);

}  // namespace qf
