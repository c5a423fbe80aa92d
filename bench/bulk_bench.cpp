// The bulk send against local services that answer after 50 ms, the vendor's
// token lookup and FCM's send each, FCM over HTTP/2 (nghttpx in front): how
// many recipients a second a job delivers, and the memory it takes, for 1 000
// and 10 000 recipients (or the counts given). Each count runs in a process
// of its own, the services in another, so that the peak resident size is the
// job's alone: the database (its rows and a MsgRecord a recipient, mapped),
// the job's list, the requests in flight.
//
//   bulk_bench [count...]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/bulk_job.h"
#include "app/program.h"
#include "tests/net/bulk_test_service.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

// How long the services take to answer; BULK_BENCH_DELAY_MS sets another.
std::chrono::milliseconds serviceDelay() {
  const char* set = std::getenv("BULK_BENCH_DELAY_MS");
  return std::chrono::milliseconds(set ? std::atoi(set) : 50);
}

std::string self() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "bulk_bench";
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The services, until the standard input closes.
int serve(const std::string& dir) {
  BulkVendorService vendor(serviceDelay());
  BulkFcmService fcm(dir, BulkFcmService::Protocol::Http2, serviceDelay());
  std::ofstream(dir + "/key.json") << fcm.keyFileText();
  std::cout << vendor.baseUrl() << "\n"
            << fcm.baseUrl() << "\n"
            << fcm.caFile() << "\n"
            << dir + "/key.json" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

int run(int count) {
  TempDir dir;
  ChildProcess services(self(), {"serve", dir.path()});
  const std::string vendorUrl = services.readLine(), fcmUrl = services.readLine(), caFile = services.readLine(),
                    keyFile = services.readLine();
  std::ifstream keyStream(keyFile);
  const std::string key((std::istreambuf_iterator<char>(keyStream)), std::istreambuf_iterator<char>());

  if (!theDatabase().open("BulkBench")) return 1;
  std::vector<std::string> numbers;
  for (int i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "09%08d", i);
    numbers.push_back(number);
  }
  const long before = statusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  const oid_t job = createBulkJob({"1", "", "Benchmark", "content\r\nline 2", "http://img.example/a.jpg"}, numbers, "");
  const std::chrono::duration<double> created = std::chrono::steady_clock::now() - start;

  BulkServices bulk;
  bulk.vendor = VendorConfig{vendorUrl, "vendor-pw-1", ""};
  bulk.fcm = FcmConfig{key, fcmUrl, caFile};
  BulkJobRun jobRun(job, bulk);
  int commits = 0;
  start = std::chrono::steady_clock::now();
  const BulkJobRun::Outcome outcome = jobRun.run([&](const BulkCounts&) { ++commits; });
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  struct stat file {};
  stat("BulkBench.rvd", &file);
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const double cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  std::printf(
      "%6d recipients: %6.2f s, %7.0f recipients/s (%d sent, %d not); job made in %.3f s; %d commits; "
      "CPU %.2f s; RSS %ld KiB before the job, peak %ld KiB (%.0f bytes a recipient); file %.1f MB\n",
      count, elapsed.count(), count / elapsed.count(), outcome.counts.sent, outcome.counts.total - outcome.counts.sent,
      created.count(), commits, cpu, before, statusKiB("VmHWM"), (statusKiB("VmHWM") - before) * 1024.0 / count,
      file.st_size / 1e6);
  theDatabase().close();
  return outcome.counts.sent == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  theDatabase();
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "run") return run(std::stoi(argv[2]));
  std::vector<std::string> counts(argv + 1, argv + argc);
  if (counts.empty()) counts = {"1000", "10000"};
  std::printf("bulk send, services answering after %lld ms (lookup and send each), FCM over HTTP/2:\n",
              static_cast<long long>(serviceDelay().count()));
  std::fflush(stdout);
  int status = 0;
  for (const std::string& count : counts) {
    ChildProcess one(self(), {"run", count});
    for (std::string line; !(line = one.readLine()).empty();) std::printf("%s\n", line.c_str());
    status |= one.wait();
  }
  return status == 0 ? 0 : 1;
}
