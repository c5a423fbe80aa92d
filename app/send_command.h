// `torvik send`: a bulk job (app/bulk_job.h) from the command line, for
// scripts, without a display: the same database in the working folder, the
// same settings (系統設定 F9) and secrets, the same job as the window's.
//
//   torvik send --to FILE --title TEXT (--content TEXT | --content-file FILE)
//               [--image URL] [--id ID]
//   torvik send --resume JOB [--resend-unknown | --drop-unknown]
//   torvik send --jobs | --results JOB | --help
//
// On a terminal it shows one progress line; otherwise it writes lines of
// tab-separated fields for a program to read (see helpText). SIGINT, SIGTERM
// and SIGHUP cancel a run as the window's cancel does: `--resume JOB` goes on.
// It may run beside the program's window and other copies of itself, each
// job in one process at a time.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/secret_store.h"
#include "app/system_settings.h"
#include "net/bulk_delivery.h"

// What the command works with; the defaults are the program's own.
struct SendCommandSetup {
  std::string databaseName = "Torvik";
  ServiceConfigs services{};
  GcmClock clock = [] { return std::time(nullptr); };
  std::function<std::unique_ptr<SecretStore>()> secretStore = openSecretStore;
  BulkLimits limits{};
};

// The exit statuses.
enum SendStatus {
  sendAllSent = 0,      // every recipient of the job was sent
  sendNotAllSent = 1,   // the job is done; some were not sent (failed, no token, unregistered, unknown, dropped)
  sendBadInput = 2,     // nothing was sent: a wrong argument, an empty list, an unreadable file, a missing
                        // setting, no such job, an id the vendor service refused
  sendInterrupted = 3,  // cancelled by a signal, or halted by a failure every request met: --resume goes on
  sendUnavailable = 4,  // the database cannot be opened, or another process is sending the job
};

// The text of --help (UTF-8).
std::string sendHelpText();

// Runs the command with the arguments after "send"; the exit status.
int runSendCommand(const std::vector<std::string>& arguments, const SendCommandSetup& setup = {});
