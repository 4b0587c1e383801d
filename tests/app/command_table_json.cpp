// Prints the command table as JSON (app::command_table_json: the rows with their keys'
// kinds and presence, and the placeholder contact values), one object on standard
// output, for the front end's contract test. Built only with the test suites.
#include <cstdio>
#include <exception>
#include <string>

#include "app/commands.h"
#include "support/log.h"

int main() {
  try {
    const std::string out = vellano::app::command_table_json().dump(2);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  } catch (const std::exception& e) {
    vellano::support::log_line(e.what());
    return 1;
  }
}
