/*
 * Both printers add a line feed and write the line to standard output in one fwrite call.
 */
#include "router/peer_log.h"

#include <cstdio>
#include <string>

namespace router {

namespace {

void write_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void print_debug_line(bool debug, std::string_view line) {
  if (debug) write_line(line);
}

void print_router_line(std::string_view line) {
  write_line(line);
  // Debug lines are left to stdout's own buffering; only these notices are flushed.
  std::fflush(stdout);
}

}  // namespace router
