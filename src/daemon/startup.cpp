// The start-up sequence: command line, locks, and on by mode.
#include "daemon/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <unistd.h>

#include "config/config.h"
#include "core/log.h"
#include "core/syslog_sink.h"
#include "core/util.h"
#include "daemon/clientmgr.h"
#include "daemon/cmdline.h"
#include "daemon/daemon.h"
#include "daemon/pidfile.h"
#include "daemon/servmgr.h"
#include "daemon/status.h"
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "outbound/queue_view.h"
#include "platform/thread.h"
#include "session/stdin_session.h"
#include "service/commands.h"

namespace {

// Each session holds its socket, its files and a descriptor per busy flag of
// the addresses it speaks for (up to the cap of an address list), so a full
// house of sessions needs more than the soft limit of 1,024 most systems
// start a daemon with.  Nothing here waits with select(), so descriptors
// past 1,024 are safe to have.
void raise_descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max)
    return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int quorv_main(int argc, char **argv) {
  install_new_handler();
  const char *prog = base_name(argc > 0 && argv[0] ? argv[0] : "quorv");

  // The process state, handed from here to everything that needs it.
  process_state &ps = the_process();
  run_options &opt = ps.options;

  // 1. The command line.
  parse_command_line(opt, argc, argv);
  if (opt.service_cmd == SVC_INSTALL && !opt.config_path)
    log_message(0, "%s: invalid command line: config name must be specified", prog);

  // 2. Service commands end here with their status; a started service goes
  //    on in its working directory.  The console is always there on this
  //    platform, so a plain run stays verbose.
  service_request service;
  service.cmd = opt.service_cmd;
  service.name = opt.service_name;
  service.quiet = opt.quiet;
  service.letters = opt_letters;
  if (int status = service_step(service, argc, argv); status >= 0)
    return status;
  opt.service_name = service.name;
  opt.quiet = service.quiet;

  // 3. Time zone from the environment.
  tzset();

  // 4. Roles.
  if (opt.poll && opt.server)
    log_message(0, "-p and -s cannot be used together");
  // Without -Q the option would be lost and a script asking for the queue
  // would start a daemon instead.
  if (opt.json && !opt.queue)
    log_message(0, "--json goes only with -Q");
  if (!opt.client && !opt.server)
    opt.client = opt.server = 1;

  // 5. Process-wide locks (the node-table lock among them), and the
  //    managers' lock and events.
  create_process_locks();
  create_daemon_locks();

  // 6. The socket layer: nothing to start, but a peer that goes away must
  //    not kill the process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  // 7. The configuration.
  if (!opt.config_path) {
    if (opt.verbose) {
      print_version(opt.verbose);
      return 0;
    }
    if (argc <= 1) {
      print_usage();
      return 1;
    }
    log_message(0, "%s: invalid command line: config name must be specified", prog);
  }
  config_set *&current_config = ps.config.current;
  current_config = read_config(opt.config_path, config_options_of(opt));
  if (!current_config)
    log_message(0, "error in configuration, aborting");
  if (opt.dump) {
    dump_config(current_config, stdout);
    fflush(stdout);
    return 0;
  }
  // A check ends here: quiet when the configuration is good.  An error the
  // reading went on after still makes it bad: it was reported as one.
  if (opt.check)
    return config_check_files(current_config) && current_config->errors_passed == 0 ? 0 : 1;
  if (opt.queue) {
    std::vector<queue_view_node> nodes = queue_view_collect(current_config);
    if (opt.json)
      queue_view_print_json(stdout, nodes);
    else
      queue_view_print_text(stdout, nodes);
    return 0;
  }
  syslog_sink_configure(current_config->syslog_facility, current_config->syslog_ident,
                        current_config->syslog_socket);
  log_configure(current_config->loglevel, current_config->conlog, current_config->log.c_str(),
                &current_config->nolog);

  // 8. The first line of the run.
  std::string args = build_argument_text(argc, argv);
  if (opt.service_cmd == SVC_RUN_AS_SERVICE)
    log_message(4, "BEGIN service '%s', quorv/1.1a-109%s%s",
                opt.service_name ? opt.service_name : "", platform_suffix, args.c_str());
  else
    log_message(4, "BEGIN standalone, quorv/1.1a-109%s%s", platform_suffix, args.c_str());
  syslog_sink_check();

  // 9. The busy-flag registry, before any thread can take a flag.
  bsy_init();

  // 10. One seed for the whole run.
  srand((unsigned)time(nullptr));

  // 12. From here every end of the process goes through the exit handler,
  //     and the stop signals reach only the break-handler thread.
  if (!install_break_handlers(ps))
    log_message(0, "cannot install break handlers");
  // A started service becomes findable only now that stop requests reach
  // the break handler.
  service_register(service);

  // 13. Polls asked for with -P, in command-line order.
  for (const std::string &node : opt.poll_nodes)
    outbound_poll_node(node.c_str(), current_config);
  opt.poll_nodes.clear();

  // 14. A check stops once the configuration has been read and the polls
  //     are written.
  if (opt.check_only) {
    config_check_files(current_config);
    log_message(0, "Exit on option '-n'");
  }

  // 15. One answering session on standard input and output.
  if (opt.inetd)
    daemon_exit(stdin_session(current_config, opt.protected_node, opt.remote_ip,
                              session_context_of(ps)));

  // The status and metrics files of a daemon (not of one answering session).
  status_writer_start(ps);

  // 16. Client only: the client manager in this thread; it ends the process.
  if (opt.client && !opt.server) {
    clientmgr(ps);
    daemon_exit(0);
  }

  // 17. The pid file, held for the life of the daemon: a second daemon on
  //     the same configuration stops here, before it calls anyone, and
  //     leaves the first one's file alone.
  if (!current_config->pid_file.empty()) {
    const char *pid_file = current_config->pid_file.c_str();
    pid_t holder = 0;
    int r = pid_file_take(pid_file, &holder);
    if (r == 0) {
      if (holder > 0)
        log_message(0, "%s: already running, pid %ld", pid_file, (long)holder);
      log_message(0, "%s: already running", pid_file);
    }
  }

  // 18. The daemon's process id, for the exit handler: from here on the
  //     pid file is ours to remove.
  ps.pidsmgr = ps.daemon_pid = (int)getpid();

  // 19. The client manager in a thread of its own.
  if (opt.client && branch([&ps] { clientmgr(ps); }) < 0)
    log_message(0, "cannot branch out");

  // 20. The server manager in the main thread.
  // A daemon whose listeners are gone is a failure its supervisor must see.
  if (!servmgr(ps)) {
    log_message(1, "the server manager ended on an error, quitting");
    daemon_exit(1);
  }
  daemon_exit(0);
}
