#pragma once
// The router's own console lines: "[debug] " lines, printed only with --debug, and the few
// notices the loop prints by itself. Each is one line to standard output.
#include <string_view>

namespace router {

// Writes the line and a line feed to standard output when debug is set.
void print_debug_line(bool debug, std::string_view line);

// Writes the line and a line feed to standard output and flushes it: a notice that someone
// watching the console wants to see at once, whatever else the program buffers.
void print_router_line(std::string_view line);

}  // namespace router
