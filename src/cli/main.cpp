// qavix: the command-line client of the daemon.
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "mcp/server.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
    qavix::platform::use_raw_standard_output();
    qavix::cli::set_mcp_server(&qavix::mcp::serve_command);
    return qavix::cli::run_cli(qavix::platform::utf8_arguments(argc, argv));
}
