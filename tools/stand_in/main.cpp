/*
 * Reads the command line into ServerOptions and runs the server with it. The endpoint, control
 * socket, log and scenario paths are stored as given. Every other option becomes a line of the
 * control language (fault or set), queued in argument order, so it goes through the same parser as
 * control commands. The exit status is 0 for help, 2 for a usage error and 1 when run_server
 * throws.
 */
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "tools/stand_in/stand_in_server.h"

namespace {

const char* const USAGE =
    "usage: stand_in_server --endpoint ENDPOINT [options]\n"
    "  --endpoint E            ipc://PATH or tcp://127.0.0.1:PORT (PORT may be *); nothing else\n"
    "  --control PATH          Unix socket taking one command per line\n"
    "  --log PATH              append one JSON line per request\n"
    "  --scenario PATH         run the commands of a file at start\n"
    "  --command LINE          run one command at start (repeatable)\n"
    "  --fault SPEC            same as --command 'fault SPEC'\n"
    "  --fast                  fixed results, as little work as possible\n"
    "  --loading-polls N       LOADING answers before a file is loaded\n"
    "  --called-block-bases N  most bases in one called block\n"
    "  --split-parts N         split every read into N reads\n"
    "  --return-batch N        most reads in one completed batch\n"
    "Commands: ping | status | restart | clear_faults | set KEY VALUE |\n"
    "  fault ACTION [kind=KIND|any] [after=N] [count=N] [delay_ms=N] [with=KIND] [value=N] [text=...]\n"
    "  ACTION: silent delay not_ready lose_reads short wrong_identifier corrupt reply restart\n";

}  // namespace

int main(int argc, char** argv) {
    stand_in::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Takes the next argument as this option's value. At the end of the list it prints usage
        // and exits with status 2 instead of returning.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "stand_in_server: " << flag << " needs a value\n" << USAGE;
                std::exit(2);
            }
            return argv[++i];
        };
        if (flag == "--endpoint") {
            options.endpoint = value();
        } else if (flag == "--control") {
            options.control_path = value();
        } else if (flag == "--log") {
            options.log_path = value();
        } else if (flag == "--scenario") {
            options.scenario_path = value();
        } else if (flag == "--command") {
            options.commands.push_back(value());
        } else if (flag == "--fault") {
            // --fault and --command share one list, so they keep their relative order within it.
            options.commands.push_back("fault " + value());
        } else if (flag == "--fast") {
            // --fast takes no value.
            options.commands.push_back("set fast 1");
        } else if (flag == "--loading-polls") {
            options.commands.push_back("set loading_polls " + value());
        } else if (flag == "--called-block-bases") {
            options.commands.push_back("set called_block_bases " + value());
        } else if (flag == "--split-parts") {
            options.commands.push_back("set split_parts " + value());
        } else if (flag == "--return-batch") {
            options.commands.push_back("set return_batch " + value());
        } else if (flag == "--help" || flag == "-h") {
            std::cout << USAGE;
            return 0;
        } else {
            // An unknown option stops parsing at once with status 2.
            std::cerr << "stand_in_server: unknown option " << flag << "\n" << USAGE;
            return 2;
        }
    }
    // The endpoint is the only required option; its value is not checked here.
    if (options.endpoint.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    try {
        return stand_in::run_server(options);
    } catch (const std::exception& error) {
        std::cerr << "stand_in_server: " << error.what() << std::endl;
        return 1;
    }
}
