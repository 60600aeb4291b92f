// KelvoVyrAgentSvc: the agent service. It takes no arguments and runs in the foreground; SIGTERM and
// SIGINT stop it, SIGPWR and SIGUSR1 stand for shutdown and pre-shutdown, SIGHUP interrogates it.
// Exit code: 0 after a stop (a failed stop is logged), 1 when the service could not be built or could not
// start.
#include "win-guest/service/agent-entry.h"

int main() {
    return vyr::win_daemon::RunAgentService();
}
