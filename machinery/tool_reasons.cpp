/*
 * Turns the text that apt, dpkg and adduser left in a log into one Russian explanation.
 * ToolsReason cuts the text into lines, matches each by its opening words, and hands every
 * candidate sentence with its rank to Offer, which keeps the most telling one; Details then adds
 * where the log is, or why it could not be written. OnlyMissingDependencies is a separate scan of
 * the same kind of text that answers yes or no. The line views point into the caller's string,
 * which must stay unchanged during the call; no state outlives a call.
 */
#include "machinery/tool_reasons.h"

#include <string_view>
#include <vector>

#include "files/fd_io.h"

namespace zorvan {
namespace {

// Lower is more telling: a full disk or a busy database explains every error after it. dpkg -i
// leaves the server package's dependencies for apt -f to bring, so dpkg's complaint about them is
// told only where apt said nothing of its own.
enum Rank { kNoSpace, kLocked, kSources, kDependencies, kDpkg, kApt, kDpkgDependencies, kAptGeneric, kNone };

// The best explanation so far. It starts at kNone, the highest value of Rank, so the first offer
// of any other rank replaces it.
struct Cause {
  Rank rank = kNone;
  std::string sentence;
};

// A string shorter than the prefix gives a shorter piece and compares unequal, so no length check
// is needed before calling.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Returns a narrower view of the same characters, so it is valid only as long as the original
// string. A line of blanks becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string Quoted(std::string_view s) { return "«" + std::string(Trim(s)) + "»"; }

// The host of a URL as apt names it: "deb.debian.org" of http://deb.debian.org/debian/...,
// "[Astra Linux ...]" of a disc's cdrom://[Astra Linux ...]/pool/...
std::string HostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // Without "://" the name is what stands between the first colon and the first space; with no
    // colon either, the whole text is returned.
    const size_t colon = url.find(':');
    return std::string(colon == std::string_view::npos ? url : url.substr(colon + 1, url.find(' ') - colon - 1));
  }
  std::string_view rest = url.substr(scheme + 3);
  // A disc's label may hold spaces and slashes, so it runs to its closing bracket, which is kept.
  if (StartsWith(rest, "[")) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find_first_of("/ ")));
}

// "/usr/share/x/data" gives "/usr/share/x", and "/data" gives "/" rather than an empty string. A
// path without a slash comes back unchanged.
std::string Directory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

// "... to '/usr/share/x/data.dpkg-new': failed to write (No space left on device)": its folder.
std::string PlaceOfFullDisk(std::string_view line) {
  // The last " to '" is taken, since the source path named earlier in the line could hold the same
  // characters. Either quote missing gives an empty place, which NoSpace words without a folder.
  const size_t to = line.rfind(" to '");
  if (to == std::string_view::npos) return {};
  const size_t begin = to + 5, end = line.find('\'', begin);
  if (end == std::string_view::npos) return {};
  return Directory(line.substr(begin, end - begin));
}

std::string NoSpace(const std::string& where) {
  return where.empty() ? std::string("Не хватает места на диске: освободите место и повторите действие.")
                       : "Не хватает места на диске в " + where + ": освободите место и повторите действие.";
}

// Singular or plural wording follows the number of hosts, so the list must already hold the host
// being reported.
std::string Sources(const std::vector<std::string>& hosts) {
  std::string list;
  for (const std::string& host : hosts) list += (list.empty() ? "" : ", ") + host;
  return (hosts.size() == 1 ? "Источник пакетов " + list + " недоступен"
                            : "Источники пакетов " + list + " недоступны") +
         ": нужные пакеты не загружены. Источники пакетов этого компьютера должны быть доступны.";
}

std::string Dependency(const std::string& package, const std::string& dependency) {
  return "Пакет " + package + " нельзя установить вместе с его зависимостями: не устанавливается " + dependency + ".";
}

// The comparison is strict: among causes of equal rank the first one in the log stays, and later
// ones, often its consequences, are dropped.
void Offer(Cause& best, Rank rank, const std::string& sentence) {
  if (rank < best.rank) best = {rank, sentence};
}

}  // namespace

std::string Details(const std::string& logPath, int logError) {
  if (logError == 0) return "Подробности: " + logPath;
  return "Не удалось записать журнал " + logPath + ": " + io::ErrorText(logError) + ".";
}

// One error of another kind is enough for false, and so is a text without errors: `any` becomes
// true only after a matching pair of lines, the "error processing package" line and its reason.
bool OnlyMissingDependencies(const std::string& text) {
  constexpr std::string_view kProcessing = "dpkg: error processing package ";
  bool any = false;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!StartsWith(line, "dpkg: error")) continue;
    if (!StartsWith(line, kProcessing)) return false;
    // Looks ahead without moving `at`, so the reason line is read again by the loop, where it is
    // passed over because it does not begin with "dpkg: error". When the text ends here, `next` is
    // empty and the answer is false.
    const size_t nextEnd = text.find('\n', at);
    const std::string_view next(text.data() + at, (nextEnd == std::string::npos ? text.size() : nextEnd) - at);
    if (Trim(next) != "dependency problems - leaving unconfigured") return false;
    any = true;
  }
  return any;
}

std::string ToolsReason(const std::string& text, const std::string& logPath, int logError) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    // Drops one trailing carriage return, so comparisons with whole phrases also hold for lines
    // ended by CR LF.
    lines.push_back(line.empty() || line.back() != '\r' ? line : line.substr(0, line.size() - 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }

  Cause best;
  std::vector<std::string> hosts;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A dpkg error's own words are on the indented line after it.
    const std::string_view next = i + 1 < lines.size() && StartsWith(lines[i + 1], " ") ? Trim(lines[i + 1]) : "";
    if (StartsWith(line, "E: ")) {
      const std::string_view error = Trim(line.substr(3));
      if (StartsWith(error, "You don't have enough free space in ")) {
        // 36 is the length of the prefix just matched; the numbers given to substr below are
        // prefix lengths too and must change together with their strings. The closing full stop is
        // removed because the folder goes into the middle of a sentence.
        std::string_view where = error.substr(36);
        if (!where.empty() && where.back() == '.') where.remove_suffix(1);
        Offer(best, kNoSpace, NoSpace(std::string(where)));
      } else if (Contains(error, "No space left on device")) {
        Offer(best, kNoSpace, NoSpace(""));
      } else if (StartsWith(error, "Could not get lock") || StartsWith(error, "Unable to acquire the dpkg")) {
        Offer(best, kLocked, "С пакетами сейчас работает другая программа: дождитесь её завершения и повторите действие (apt: " +
                                 Quoted(error) + ").");
      } else if (StartsWith(error, "Failed to fetch ")) {
        const std::string host = HostOf(error.substr(16));
        bool known = false;
        for (const std::string& h : hosts) known = known || h == host;
        // At most two different hosts are named, so the sentence stays short when many downloads
        // fail.
        if (!known && hosts.size() < 2) hosts.push_back(host);
        Offer(best, kSources, Sources(hosts));
        // A second host arrives with the rank already held, which Offer refuses, so the sentence
        // is rewritten here to name both. A more telling cause found earlier is left alone.
        if (best.rank == kSources) best.sentence = Sources(hosts);
      } else if (StartsWith(error, "The package ") && Contains(error, " needs to be reinstalled")) {
        // A package a cut left half-installed, whose archive apt cannot find again.
        std::string_view package = error.substr(12);
        package = package.substr(0, package.find(' '));
        Offer(best, kApt, "Пакет " + std::string(package) +
                              " остался недоустановленным после прерванной установки, а его архива нет в источниках "
                              "пакетов: установите его заново (apt: " + Quoted(error) + ").");
      } else if (StartsWith(error, "dpkg was interrupted")) {
        Offer(best, kApt, "Прерванная ранее работа dpkg не завершена (apt: " + Quoted(error) + ").");
      } else if (StartsWith(error, "Sub-process ") || StartsWith(error, "Unable to fetch some archives") ||
                 StartsWith(error, "Unable to correct problems") || StartsWith(error, "Unmet dependencies") ||
                 StartsWith(error, "Broken packages")) {
        // These lines only sum up a failure explained elsewhere, so they rank last and are told
        // when nothing better was found.
        Offer(best, kAptGeneric, "Ошибка apt: " + Quoted(error) + ".");
      } else {
        Offer(best, kApt, "Ошибка apt: " + Quoted(error) + ".");
      }
    } else if (StartsWith(line, " ") && Contains(line, " : ") && (Contains(line, " : Depends: ") ||
                                                                   Contains(line, " : PreDepends: "))) {
      // apt's "The following packages have unmet dependencies:" list.
      const std::string_view trimmed = Trim(line);
      const size_t colon = trimmed.find(" : ");
      // "Depends: " is also the end of "PreDepends: ", so one search serves both. " a : Depends: b
      // (>= 2) but it is not installable" gives package "a" and dependency "b"; the version is cut
      // at the first space.
      std::string_view dependency = trimmed.substr(trimmed.find("Depends: ", colon) + 9);
      dependency = dependency.substr(0, dependency.find(' '));
      Offer(best, kDependencies, Dependency(std::string(trimmed.substr(0, colon)), std::string(dependency)));
    } else if (StartsWith(line, "dpkg: dependency problems prevent configuration of ")) {
      std::string_view package = Trim(line.substr(51));
      if (!package.empty() && package.back() == ':') package.remove_suffix(1);
      // " epoptes depends on faketime; however:"
      std::string dependency;
      // Only the first line of dpkg's explanation is read. If it has no " depends on ", the
      // dependency is shown as "?".
      const size_t on = next.find(" depends on ");
      if (on != std::string_view::npos) {
        const std::string_view rest = next.substr(on + 12);
        dependency = std::string(rest.substr(0, rest.find(';')));
      }
      Offer(best, kDpkgDependencies, Dependency(std::string(package), dependency.empty() ? "?" : dependency));
    } else if (StartsWith(line, "adduser: ") && !StartsWith(line, "adduser: Warning")) {
      // "adduser: The user `nosuch' does not exist."
      const std::string_view words = Trim(line.substr(9));
      // With no backquote, `quote + 1` wraps to 0 and the search for the end starts at the
      // beginning; the test for "The user `" below keeps such a result from being used.
      const size_t quote = words.find('`'), end = words.find('\'', quote + 1);
      if (StartsWith(words, "The user `") && Contains(words, "' does not exist") && end != std::string_view::npos) {
        Offer(best, kApt, "Учётной записи " + std::string(words.substr(quote + 1, end - quote - 1)) +
                              " нет на этом компьютере (adduser: " + Quoted(words) + ").");
      } else {
        Offer(best, kApt, "Ошибка adduser: " + Quoted(words) + ".");
      }
    } else if (StartsWith(line, "dpkg: error")) {
      // With no indented line after it, the words come from the error line itself. The search
      // starts at 5 to step over the colon of "dpkg:", so "dpkg: error: cannot access archive"
      // gives "cannot access archive".
      const std::string_view words = next.empty() ? Trim(line.substr(line.find(':', 5) + 1)) : next;
      if (Contains(words, "No space left on device")) {
        Offer(best, kNoSpace, NoSpace(PlaceOfFullDisk(words)));
      } else if (Contains(line, "lock") && Contains(line, "locked")) {
        Offer(best, kLocked, "С пакетами сейчас работает другая программа: дождитесь её завершения и повторите действие (dpkg: " +
                                 Quoted(words) + ").");
      } else if (next == "dependency problems - leaving unconfigured") {
        // Told better by the "dependency problems prevent configuration" lines before it.
        Offer(best, kAptGeneric, "Ошибка dpkg: " + Quoted(words) + ".");
      } else if (StartsWith(line, "dpkg: error processing package ")) {
        // "dpkg: error processing package epoptes (--configure):" gives "epoptes".
        std::string_view package = line.substr(31);
        package = package.substr(0, package.find(' '));
        Offer(best, kDpkg, "dpkg не смог обработать пакет " + std::string(package) + ": " + Quoted(words) + ".");
      } else if (StartsWith(line, "dpkg: error processing archive ")) {
        std::string_view archive = line.substr(31);
        // Cut at the last " (", where dpkg names its option, so that spaces or brackets within the
        // path survive.
        archive = archive.substr(0, archive.rfind(" ("));
        Offer(best, kDpkg, "dpkg не смог установить пакет из " + std::string(archive) + ": " + Quoted(words) + ".");
      } else {
        Offer(best, kDpkg, "Ошибка dpkg: " + Quoted(words) + ".");
      }
    }
  }
  // No recognised error gives an empty string, without even the log's path, so the caller can tell
  // the two cases apart.
  if (best.rank == kNone) return {};
  return best.sentence + " " + Details(logPath, logError);
}

}  // namespace zorvan
