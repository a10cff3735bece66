// qavix: the command-line client of the daemon.
#include <string>
#include <vector>

#include "cli/client.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return qavix::cli::run_cli(args);
}
