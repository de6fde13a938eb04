// Host-side benchmarks over temporary files in WORKDIR (the library takes paths, so nothing of
// the machine is touched): host-entry edits against sed -i, the installation probes on a dpkg
// status database of a desktop's size (with and without dpkg's journal, and the check for unfinished
// dpkg work), and the removal script for 10,000 accounts against a
// bash `while read` loop. Every pair is checked to produce byte-identical files.
//
//   bench_files WORKDIR RUNS SHELL_LOOP_SCRIPT
//
// Prints one tab-separated row per figure: figure, our median, baseline median, unit, kind,
// target (see bench/run). Exit status 1 when a pair's outputs differ.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "files/dpkg_database.h"
#include "files/hosts.h"
#include "machinery/parts.h"

extern char** environ;

namespace {

std::string work;
int runs = 11;
bool mismatch = false;

double NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs argv as a child with its output dropped, and waits: the baselines are tools, started as
// a user would start them.
void Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "bench_files: cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_files: %s failed\n", argv[0]);
    std::exit(1);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Row(const std::string& figure, double ours, double base, const char* unit, const char* kind,
         const char* target) {
  std::printf("%s\t%.3f\t%.3f\t%s\t%s\t%s\n", figure.c_str(), ours, base, unit, kind, target);
  std::fflush(stdout);
}

// Times `ours` and `base` alternately, each after an untimed `prepare` of its own file, over
// `runs` rounds after one warm-up; `check` compares the outputs of the warm-up round.
void Pair(const std::string& figure, const std::function<void(bool ours)>& prepare, const std::function<void()>& ours,
          const std::function<void()>& base, const std::function<bool()>& check, const char* target) {
  std::vector<double> a, b;
  for (int i = -1; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool oursNow = (i + k) % 2 == 0;
      prepare(oursNow);
      const double start = NowMs();
      (oursNow ? ours : base)();
      const double took = NowMs() - start;
      if (i >= 0) (oursNow ? a : b).push_back(took);
    }
    if (i == -1 && !check()) {
      std::fprintf(stderr, "bench_files: %s: outputs differ\n", figure.c_str());
      mismatch = true;
    }
  }
  Row(figure, Median(a), Median(b), "ms", "ratio", target);
}

// ---- host file ----

const std::string kAddress = "10.20.30.40";

// 150,000 lines as an ad-blocking hosts file grows: a header, sections under comments, blank
// lines between them, near misses of the entry, and one stretch with CR LF line ends.
std::string HostsFile(bool withEntries) {
  std::string t;
  t.reserve(5 << 20);
  t += "127.0.0.1\tlocalhost\n127.0.1.1\tteacher-pc\n";
  t += "# The following lines are desirable for IPv6 capable hosts\n";
  t += "::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n";
  int lines = 6;
  for (int n = 0; lines < 150000; ++n) {
    const bool crlf = lines >= 60000 && lines < 90000;
    const char* end = crlf ? "\r\n" : "\n";
    if (n % 500 == 0) {
      t += end;
      t += "# ---- block list section " + std::to_string(n / 500) + " ----";
      t += end;
      lines += 2;
      continue;
    }
    if (n % 20011 == 0) {  // near misses a pattern or a sloppy match would take
      t += "#" + kAddress + " SERVER" + end + kAddress + "0 SERVER" + end + kAddress + " SERVERS" + end +
           " " + kAddress + " SERVER" + end;
      lines += 4;
      continue;
    }
    if (withEntries && n % 37003 == 0) {
      t += kAddress + " SERVER" + end;
      ++lines;
      continue;
    }
    t += "0.0.0.0 ads" + std::to_string(n) + ".tracker-" + std::to_string(n % 977) + ".example.com" + end;
    ++lines;
  }
  return t;
}

void HostEdits() {
  const std::string plain = HostsFile(false);
  const std::string withEntries = HostsFile(true);
  const std::string ours = work + "/hosts.ours", sed = work + "/hosts.sed";
  const std::string entry = kAddress + " SERVER";

  Pair("hosts, 150,000 lines: insert entry vs sed -i '3i'",
       [&](bool o) { Write(o ? ours : sed, plain); },
       [&] { zorvan::InsertHostEntry(ours, kAddress, "SERVER"); },
       [&] { Spawn({"sed", "-i", "3i " + entry, sed}); },
       [&] { return Read(ours) == Read(sed) && Read(ours) != plain; }, "1.0");

  // Empties exactly the lines that are the entry, keeping a CR before the LF.
  std::string pattern = kAddress;
  for (std::size_t at = 0; (at = pattern.find('.', at)) != std::string::npos; at += 2) pattern.insert(at, "\\");
  const std::string expression = "s/^" + pattern + " SERVER(\\r?)$/\\1/";
  Pair("hosts, 150,000 lines: remove entry vs sed -i -E 's/^...$//'",
       [&](bool o) { Write(o ? ours : sed, withEntries); },
       [&] { zorvan::RemoveHostEntry(ours, kAddress, "SERVER"); },
       [&] { Spawn({"sed", "-i", "-E", expression, sed}); },
       [&] { return Read(ours) == Read(sed) && Read(ours) != withEntries; }, "1.0");
}

// ---- probes ----

std::string Paragraph(const std::string& name, const std::string& status, int i) {
  return "Package: " + name + "\nStatus: " + status +
         "\nPriority: optional\nSection: libs\nInstalled-Size: " + std::to_string(100 + i % 9000) +
         "\nMaintainer: Debian Library Maintainers <pkg-libs@lists.example.org>\nArchitecture: amd64\n"
         "Multi-Arch: same\nSource: " + name + "-src\nVersion: 1." + std::to_string(i % 40) + "-" +
         std::to_string(i % 7) + "\nDepends: libc6 (>= 2.34), libgcc-s1 (>= 3.0)\n"
         "Description: synthetic package " + std::to_string(i) +
         "\n A paragraph of the size a desktop's packages have, with a description\n"
         " that runs over a few lines, as most of them do. Real paragraphs also carry\n"
         " Recommends, Suggests, Breaks and Replaces fields and a homepage, which makes the\n"
         " average paragraph of a desktop's database close to 900 bytes.\n"
         "Recommends: libsynthetic-common (= 1.0), libsynthetic-data\n"
         "Breaks: libsynthetic-old (<< 1.0~)\nReplaces: libsynthetic-old (<< 1.0~)\n"
         "Homepage: https://packages.example.org/" + name + "\n\n";
}

void Probes() {
  const std::string admin = work + "/dpkg";
  mkdir(admin.c_str(), 0755);
  mkdir((admin + "/info").c_str(), 0755);
  mkdir((admin + "/updates").c_str(), 0755);
  const std::string status = admin + "/status";
  std::string text = Read("/var/lib/dpkg/status");
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") != 0) text += '\n';
  int packages = 0;
  for (std::size_t at = 0; (at = text.find("Package: ", at)) != std::string::npos; ++at)
    if (at == 0 || text[at - 1] == '\n') ++packages;
  for (int i = 0; packages < 2400; ++i, ++packages) text += Paragraph("libsynthetic" + std::to_string(i), "install ok installed", i);
  // Last in the file, where the scan for them is longest.
  text += Paragraph("epoptes", "install ok installed", 1);
  text += Paragraph("epoptes-client", "install ok installed", 2);
  Write(status, text);
  Write(work + "/available", "");
  Write(admin + "/available", "");
  const std::string serverProof = work + "/epoptes", clientProof = work + "/epoptes-client";
  const std::string certificate = work + "/server.crt";
  Write(serverProof, "");
  mkdir(clientProof.c_str(), 0755);
  Write(certificate, "-----BEGIN CERTIFICATE-----\n");

  auto time = [](const std::function<void()>& f, int n) {
    std::vector<double> v;
    for (int i = -1; i < n; ++i) {
      const double start = NowMs();
      f();
      if (i >= 0) v.push_back(NowMs() - start);
    }
    return Median(v);
  };
  bool yes = true;
  const int calls = std::max(101, runs);
  const double server = time([&] { yes = yes && zorvan::ServerInstalledAt(serverProof, status); }, calls);
  const double client = time([&] { yes = yes && zorvan::ClientInstalledAt(clientProof, status, certificate); }, calls);
  if (!yes) {
    std::fprintf(stderr, "bench_files: a probe said not installed\n");
    mismatch = true;
  }
  const std::string adminArg = "--admindir=" + admin;
  const double queryServer = time([&] { Spawn({"dpkg-query", adminArg, "-W", "-f=${Status}", "epoptes"}); }, runs);
  const double queryClient = time([&] { Spawn({"dpkg-query", adminArg, "-W", "-f=${Status}", "epoptes-client"}); }, runs);
  const std::string size = std::to_string(packages) + " packages, " + std::to_string(text.size() >> 10) + " KiB";
  Row("probe ServerInstalled (" + size + ") vs dpkg-query", server, queryServer, "ms", "abs", "1");
  Row("probe ClientInstalled (" + size + ") vs dpkg-query", client, queryClient, "ms", "abs", "1");

  // dpkg's journal as a run cut short leaves it: a few entries, the client's among them, and the
  // temporary file beside them; dpkg-query reads it the same way.
  Write(admin + "/updates/0000", Paragraph("libsynthetic1", "install ok installed", 1));
  Write(admin + "/updates/0001", Paragraph("epoptes-client", "install ok installed", 2));
  Write(admin + "/updates/0002", Paragraph("libsynthetic2", "install ok unpacked", 3));
  Write(admin + "/updates/tmp.i", std::string(4096, '#'));
  const double journal = time([&] { yes = yes && zorvan::ClientInstalledAt(clientProof, status, certificate); }, calls);
  const double queryJournal = time([&] { Spawn({"dpkg-query", adminArg, "-W", "-f=${Status}", "epoptes-client"}); }, runs);
  Row("probe ClientInstalled (" + size + ", 3 journal entries) vs dpkg-query", journal, queryJournal, "ms", "abs", "1");
  const double unfinished = time([&] { yes = zorvan::DpkgUnfinished(status) && yes; }, calls);
  for (const char* entry : {"0000", "0001", "0002", "tmp.i"}) unlink((admin + "/updates/" + entry).c_str());
  const double finished = time([&] { yes = !zorvan::DpkgUnfinished(status) && yes; }, calls);
  Row("unfinished dpkg work, journal empty (" + size + ") vs dpkg --audit", finished,
      time([&] { Spawn({"dpkg", adminArg, "--audit"}); }, runs), "ms", "abs", "1");
  Row("unfinished dpkg work, journal entries vs journal empty", unfinished, finished, "ms", "abs", "1");
}

// ---- removal script ----

void RemovalScript(const std::string& shellLoop) {
  std::string users;
  for (int i = 0; i < 10000; ++i) {
    switch (i % 4) {
      case 0: users += "pupil" + std::to_string(i); break;
      case 1: users += "ivanov.p" + std::to_string(i); break;
      case 2: users += "class-" + std::to_string(i % 11) + "b-" + std::to_string(i); break;
      default: users += "o'teacher_" + std::to_string(i); break;  // a quote to escape
    }
    users += '\n';
  }
  const std::string list = work + "/users.txt";
  Write(list, users);
  const std::string ours = work + "/remove-server.ours", loop = work + "/remove-server.loop";
  std::string last;
  Pair("removal script, 10,000 accounts vs bash while read",
       [&](bool o) { Write(o ? ours : loop, ""); },
       [&] { zorvan::actions::WriteRemoveServerScript(ours, list, &last); },
       [&] { Spawn({"bash", shellLoop, list, loop}); },
       [&] { return Read(ours) == Read(loop) && Read(ours).size() > users.size(); }, "0.5");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_files WORKDIR RUNS SHELL_LOOP_SCRIPT\n");
    return 2;
  }
  work = argv[1];
  runs = std::max(1, std::atoi(argv[2]));
  HostEdits();
  Probes();
  RemovalScript(argv[3]);
  return mismatch ? 1 : 0;
}
