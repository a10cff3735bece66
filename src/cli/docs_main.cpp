// qavix-docs: writes what the build installs beside the client, made from its
// command table: `bash`, `zsh` and `fish` completions, and `man TEMPLATE`, the
// manual page with its command list filled in.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/reference.hpp"

int main(int argc, char** argv) {
    using namespace qavix::cli;
    const std::string_view what = argc > 1 ? argv[1] : "";
    if (what == "bash" && argc == 2) std::cout << bash_completion();
    else if (what == "zsh" && argc == 2) std::cout << zsh_completion();
    else if (what == "fish" && argc == 2) std::cout << fish_completion();
    else if (what == "man" && argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream page;
        page << in.rdbuf();
        if (!in) {
            std::cerr << "qavix-docs: cannot read " << argv[2] << "\n";
            return 1;
        }
        std::cout << manual_page(page.str());
    } else {
        std::cerr << "Usage: qavix-docs bash|zsh|fish | qavix-docs man TEMPLATE\n";
        return 2;
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
