// talvane: a client of the Talvane endpoint of the local Velmora service host.
#include "ClientError.h"
#include "CommandLine.h"
#include "ListenCommand.h"
#include "SendCommand.h"
#include "StatusCommand.h"

#include <csignal>
#include <exception>
#include <pthread.h>

int main(int argc, char** argv) {
    // A reader of standard output that went away shows as EPIPE, not as death;
    // blocked, not ignored, so that a SIGPIPE sent to listen or send is still
    // read by them and ends their session.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Options options;
    const int parsed = parseCommandLine(argc, argv, &options);
    if (parsed >= 0) {
        return parsed;
    }
    try {
        if (options.command == "port") {
            return StatusCommand::port(options);
        }
        if (options.command == "status") {
            return StatusCommand::run(options);
        }
        if (options.command == "listen") {
            return ListenCommand::run(options);
        }
        return SendCommand::run(options);
    } catch (const ClientError& error) {
        reportError(error, options.json);
        return error.exit;
    } catch (const std::exception& error) {
        reportError(ClientError(std::string("unexpected error: ") + error.what(), kExitError), options.json);
        return kExitError;
    }
}
