// The terminal (console) side of the agent: the user's request to stop it, and reading a
// password from standard input.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qf::platform {

// Routes the terminal's stop requests (Ctrl-C and SIGTERM on Linux; Ctrl-C, Ctrl-Break, closing
// the console, log-off and shutdown on Windows) to stop_requested(), and ignores SIGPIPE on
// Linux. Call once on the main thread before any other thread starts: on Linux the signals stay
// blocked in every thread started later.
void prepare_stop_requests();

// True once a stop was requested since prepare_stop_requests (never waits).
bool stop_requested();

// Whether standard input is a terminal (a console on Windows).
bool input_is_terminal();

// Bytes of standard input up to (not including) the first line feed or the end; none on a read
// error. On Windows a carriage return before the line feed is dropped too.
std::optional<std::string> read_input_line();

// Writes `prompt` and ": " to `err` once echo is off, reads one line from the terminal without
// showing it, and restores the terminal, also when an interrupt ends the program meanwhile. The
// line is UTF-8.
std::optional<std::string> ask_hidden(std::string_view prompt, std::FILE* err);

}  // namespace qf::platform
