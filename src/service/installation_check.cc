/*
 * Examines an installation and prints a report whose problem count decides the exit status. The
 * unit file is read first, because it can supply both the installation folder and the account
 * whose access counts. The settings are then read once, together with a record of where each value
 * came from, and the report functions for settings draw on that record. One CheckReport collects
 * the findings of all steps, and one AccessCheck answers what the account may do, possibly
 * switching to the running account on the way. Only an unset or overlong folder path ends the
 * check early.
 */
#include "service/installation_check.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/read_xml_config.h"
#include "log/logger.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/multicast_interface.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "platform/wire_protocol.h"
#include "request/image_set.h"
#include "service/fragmentation_check.h"
#include "service/service_host.h"
#include "state/task.h"
#include "transfer/result_record.h"

namespace velmoran {

namespace {

// The most bytes of a settings text the report quotes.
constexpr size_t kMaxQuotedBytes = 64;
// The most bytes of a unit file the check reads.
constexpr size_t kMaxUnitBytes = 1 << 20;

// Subfolders of the installation folder whose own subfolders are the image sets.
constexpr std::string_view kImageFolders[] = {"firmware", "snapshot"};

// The report being written, and the problems and warnings it has named. In JSON form it prints
// nothing but the closing object.
class CheckReport {
 public:
  CheckReport(std::ostream& out, bool json) : out_(out), json_(json) {}

  void Line(std::string_view text) {
    if (!json_)
      out_ << text << '\n';
  }
  // A line about something that keeps the service from running cleanly; `count` problems.
  void Problem(std::string_view indent, std::string_view text, size_t count = 1) {
    if (!json_)
      out_ << indent << "problem: " << text << '\n';
    // The text is kept once however large `count` is, so the JSON's problem_count can exceed the
    // length of its problems array: a text reported with a count of 3 adds one entry but 3 to the
    // total.
    problem_texts_.emplace_back(text);
    problems_ += count;
  }
  // A line about something the check could not make sure of; no problem of the service's.
  void Warning(std::string_view indent, std::string_view text) {
    if (!json_)
      out_ << indent << "warning: " << text << '\n';
    warnings_.emplace_back(text);
  }
  // What the JSON form names besides the problems and warnings.
  void Fact(const std::string& key, nlohmann::json value) { facts_[key] = std::move(value); }
  // The last line: "ready", or how many problems there are; or the JSON object.
  int Finish() {
    // Warnings do not enter the status: a report with warnings alone still ends in "ready" and 0.
    const int status = problems_ == 0 ? 0 : 1;
    if (json_) {
      nlohmann::json json = facts_;
      json["ready"] = problems_ == 0;
      json["problem_count"] = problems_;
      json["problems"] = problem_texts_;
      json["warnings"] = warnings_;
      out_ << JsonLine(json) << '\n';
    } else if (problems_ == 0) {
      out_ << "ready\n";
    } else {
      out_ << problems_ << (problems_ == 1 ? " problem\n" : " problems\n");
    }
    return status;
  }

 private:
  std::ostream& out_;
  const bool json_;
  size_t problems_ = 0;
  std::vector<std::string> problem_texts_;
  std::vector<std::string> warnings_;
  nlohmann::json facts_ = nlohmann::json::object();
};

// What the service's account may do with the paths it needs, asked as that account. Without
// root, another account cannot be taken on: a warning says so, and the check asks as the
// account running it instead.
class AccessCheck {
 public:
  explicit AccessCheck(Account account) : account_(std::move(account)) {}

  const std::string& user() const { return account_.user; }

  // 0 or the error each path meets.
  std::vector<int> Errors(const std::vector<PathAccess>& paths, CheckReport& report) {
    Result<std::vector<int>> errors = AccessAs(account_, paths);
    if (!errors.ok()) {
      Account own = CurrentAccount();
      report.Warning("", "the check runs as " + own.user + ", not as the service's user " +
                             account_.user + " (" + ErrorText(errors.error()) +
                             "): what follows is what " + own.user +
                             " may do; run the check as root to check " + account_.user);
      // The switch is lasting: later calls ask as the running account from the outset, so the
      // warning is not repeated for each path list. user() changes with it, which is why callers
      // name the user only after the access check has returned.
      account_ = std::move(own);
      errors = AccessAs(account_, paths);
    }
    // When the second try fails too, its error stands for every path. The list keeps the length of
    // `paths`, which front() in Error and the i + 1 lookups in ReportImageSet depend on.
    if (!errors.ok())
      return std::vector<int>(paths.size(), errors.error());
    return std::move(errors.value());
  }
  // The error one path meets, 0 when none.
  int Error(const std::string& path, int mode, CheckReport& report) {
    return Errors({{NativePath(path), mode}}, report).front();
  }

 private:
  Account account_;
};

std::string Quoted(std::string_view text) {
  return "\"" + std::string(Utf8Prefix(text, kMaxQuotedBytes)) + "\"";
}

// Gives a view into `text`, so the result must not outlive it. For " 12\n" the first kept index is
// 1 and the last 2, a length of 2. Blank or empty text returns early, because substr would throw
// on npos.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Returns the first entry with this key, as a pointer into `sources` that holds only while the
// vector is left unchanged, or null when there is none.
const SettingSource* FindSource(const std::vector<SettingSource>& sources, std::string_view key) {
  for (const SettingSource& source : sources) {
    if (source.key == key)
      return &source;
  }
  return nullptr;
}

// Where a value in force came from, as the report says it; `shown` is the value as the report
// shows it, to tell whether the file wrote it in another form.
std::string OriginText(const SettingSource* source, std::string_view shown) {
  if (source == nullptr)
    return "built-in: the file has no such element";
  switch (source->origin) {
    case SettingOrigin::kFile:
      // Blanks around the value do not count as another form: " 5 " for a shown 5 reads simply as
      // "from the file", while a text of "05" would be quoted.
      if (Trimmed(source->text) != shown)
        return "from the file, written " + Quoted(source->text);
      return "from the file";
    case SettingOrigin::kNoFile:
      return "built-in: there is no settings file";
    case SettingOrigin::kUnloadable:
      return "built-in: the settings file cannot be loaded";
    case SettingOrigin::kMissing:
      return "built-in: the file has no such element, or it has no text";
    case SettingOrigin::kUnusable:
      return "built-in: the file's value " + Quoted(source->text) + " cannot be used";
  }
  return {};
}

void ReportSettingsFile(const std::string& app_path, const std::vector<SettingSource>& sources,
                        AccessCheck& access, CheckReport& report) {
  const std::string path = NativePath(SettingsFilePath(app_path));
  // The first entry speaks for the whole file: its origin alone tells a missing or unloadable
  // file, and for an unloadable one its text is the reason printed below. No entries at all counts
  // as no file.
  const SettingOrigin origin = sources.empty() ? SettingOrigin::kNoFile : sources.front().origin;
  if (origin == SettingOrigin::kNoFile) {
    report.Line("Settings file " + path + ": none there; every setting takes its built-in value");
    return;
  }
  report.Line("Settings file " + path);
  if (origin == SettingOrigin::kUnloadable) {
    report.Problem("  ", "it cannot be loaded (" + sources.front().text +
                             "); every setting takes its built-in value");
  } else if (const int error = access.Error(path, R_OK, report); error != 0) {
    // The settings were parsed with the rights of the process running the check, so a file that
    // loaded here may still be closed to the service's account.
    report.Problem("  ", access.user() + " cannot read it (" + ErrorText(error) +
                             "), so every setting would take its built-in value");
  }
}

void ReportSettings(const Settings& settings, const std::vector<SettingSource>& sources,
                    CheckReport& report) {
  report.Line("Settings:");
  for (const auto& [name, value] : SettingValues(settings)) {
    const SettingSource* source = FindSource(sources, "//" + name);
    const std::string shown = std::to_string(value);
    const std::string text = name + " = " + shown + " (" + OriginText(source, shown) + ")";
    // An unusable value counts as a problem even though a built-in value takes its place; a merely
    // absent element does not.
    if (source != nullptr && source->origin == SettingOrigin::kUnusable)
      report.Problem("  ", text);
    else
      report.Line("  " + text);
  }
}

// The prompt rounds' settings, when the file has their elements.
void ReportPromptRounds(const Settings& settings, const std::vector<SettingSource>& sources,
                        CheckReport& report) {
  const auto report_one = [&](std::string_view key, const std::string& shown) {
    const SettingSource* source = FindSource(sources, key);
    // Unlike in ReportSettings, a setting without a source entry is passed over instead of being
    // shown as built-in.
    if (source == nullptr)
      return;
    // Drops the leading slashes: "//ReSending/Prompt" is reported as "ReSending/Prompt".
    const std::string name(key.substr(2));
    if (source->origin == SettingOrigin::kUnusable) {
      report.Problem("  ", name + ": the file's value " + Quoted(source->text) +
                               " cannot be used, so the setting is left out");
    } else {
      report.Line("  " + name + " = " + shown + " (" + OriginText(source, shown) + ")");
    }
  };
  report_one("//InitialFile/Expected_Clients",
             std::to_string(settings.InitialFileExpectedClients.value_or(0)));
  report_one("//ReSending/Prompt", settings.PromptResending() ? "1" : "0");
  report_one("//ReSending/Count_Stalled_Rounds", settings.CountStalledRounds() ? "1" : "0");
  report_one("//ReSending/Skip_Silent", settings.SkipSilentClients() ? "1" : "0");
}

void ReportStatusAddress(const Settings& settings, const std::vector<SettingSource>& sources,
                         CheckReport& report) {
  const SettingSource* source = FindSource(sources, "//Status_Address");
  const std::string shown = StatusAddressText(settings.StatusAddress);
  // The source's own text is passed as the shown value, so the comparison in OriginText matches
  // and no "written" form is added. The address as StatusAddressText words it need not be spelled
  // as in the file.
  const std::string origin =
      source != nullptr ? OriginText(source, Trimmed(source->text)) : "built-in";
  const std::string text = "Status service " + shown + " (" + origin + ")";
  if (source != nullptr && source->origin == SettingOrigin::kUnusable) {
    report.Problem("", text);
    return;
  }
  if (!settings.StatusAddress) {
    report.Line(text + ": off");
    return;
  }
  const uint32_t address = settings.StatusAddress->address;
  // The port is tested first: a clash with the request port is a problem whatever the address,
  // loopback included.
  if (settings.StatusAddress->port == kRequestPort) {
    report.Problem("", text + ": port " + std::to_string(kRequestPort) +
                           " is the clients' request port, so the status service cannot listen "
                           "there");
  } else if (address == 0) {
    report.Line(text + ": every interface of this machine");
  } else if (address >> 24 == 127) {
    report.Line(text + ": this machine only");
  } else if (const std::optional<NetworkInterface> found =
                 FindNetworkInterface(DottedQuad(address))) {
    report.Line(text + ": interface " + found->name);
  } else {
    report.Problem("", text + ": no interface of this machine has " + DottedQuad(address) +
                           ", so the status service cannot listen there");
  }
}

void ReportMulticastInterface(const Settings& settings, const std::vector<SettingSource>& sources,
                              CheckReport& report) {
  const std::string& wanted = settings.MulticastInterface;
  if (wanted.empty()) {
    const SettingSource* source = FindSource(sources, "//Multicast_Interface");
    const std::string not_set = std::string("Multicast interface not set") +
                                (source != nullptr ? " (its element has no text)" : "") +
                                ": the system's routing chooses";
    const Result<NetworkInterface> routed =
        RoutedInterface(ParseDottedQuad(kCurrentGroupText).value_or(0));
    // With no interface named, a missing route is a problem, since nothing else picks the way out.
    // A route that comes without an interface name is reported without one.
    if (!routed.ok()) {
      report.Problem("", not_set + ", but no route leads to the multicast group " +
                             kCurrentGroupText + " (" + ErrorText(routed.error()) +
                             "): name the server's interface in Multicast_Interface or add a "
                             "224.0.0.0/4 route");
    } else if (!routed.value().name.empty()) {
      report.Line(not_set + " " + routed.value().name + " (" + DottedQuad(routed.value().address) +
                  ")");
    } else {
      report.Line(not_set);
    }
    return;
  }
  const std::string named = "Multicast interface " + Quoted(wanted) + " (from the file)";
  if (const std::optional<NetworkInterface> found = FindNetworkInterface(wanted)) {
    report.Line(named + ": datagrams leave through " + found->name + " (" +
                DottedQuad(found->address) + ")");
  } else {
    report.Problem("", named +
                           ": no interface of this machine has that name or address; the "
                           "system's routing would choose");
  }
}

std::string KindText(SetFileKind kind) {
  switch (kind) {
    case SetFileKind::kSingleFile:
      return "single file";
    case SetFileKind::kPartitionImage:
      return "partition image";
    case SetFileKind::kArchive:
      return "first archive";
    case SetFileKind::kContinuation:
      return "continuation file";
  }
  return {};
}

// Reports one set in three passes: what CheckImageSet found, what the account may read, and
// whether each readable file opens as a plain file. A set that cannot be listed ends after one
// problem.
void ReportImageSet(const std::string& app_path, const std::string& set_path, AccessCheck& access,
                    CheckReport& report) {
  const ImageSetCheck check = CheckImageSet(app_path, set_path);
  if (!check.listed) {
    report.Problem("  ", set_path + ": the folder cannot be listed");
    return;
  }
  report.Line("  " + set_path + ": Total Files " + std::to_string(check.file_count) +
              ", last file index " + std::to_string(check.last_file_index));
  if (check.files.empty())
    report.Line("    no file a client asks for");
  for (const SetFile& file : check.files) {
    report.Line("    " + file.name + ": " + KindText(file.kind) + ", index " +
                std::to_string(file.index));
  }
  for (const SetWarning& warning : check.warnings)
    report.Problem("    ", warning.text);
  // The service lists the set's folder and reads its files as its own account.
  const std::string folder = app_path + "\\" + set_path;
  // The folder goes in first, so the answer for files[i] is at errors[i + 1] and its path at
  // wanted[i + 1]; the loop below relies on this shift. The folder needs both rights: R_OK to list
  // its names and X_OK to reach the files in it.
  std::vector<PathAccess> wanted = {{NativePath(folder), R_OK | X_OK}};
  for (const SetFile& file : check.files)
    wanted.push_back({NativePath(folder + "/" + file.name), R_OK});
  const std::vector<int> errors = access.Errors(wanted, report);
  // Without access to the folder, errors on its files would mostly repeat the same cause, so one
  // problem stands for the whole set.
  if (errors.front() != 0) {
    report.Problem("    ", access.user() + " cannot list the folder (" + ErrorText(errors.front()) +
                               "), so no client gets this set");
  } else {
    for (size_t i = 0; i < check.files.size(); ++i) {
      const std::string& name = check.files[i].name;
      if (errors[i + 1] != 0) {
        report.Problem("    ", name + ": " + access.user() + " cannot read it (" +
                                   ErrorText(errors[i + 1]) + ")");
        continue;
      }
      // The service opens each file as a plain file: a link loop, a dangling link or a FIFO
      // fails there even where the access check let it through.
      const Result<ReadableFile> file = ReadableFile::Open(wanted[i + 1].path);
      if (!file.ok()) {
        report.Problem("    ", name + ": it cannot be opened (" + ErrorText(file.error()) + ")");
      } else if (!file->IsRegularFile()) {
        report.Problem("    ", name + ": it is " + std::string(file->NonRegularKind()) +
                                   ", not a plain file, so it is never sent");
      }
    }
  }
  // Findings that are only counted, not listed, share one line but enter the total in full: a
  // `left_off` of 5 raises the problem count by 5.
  if (check.left_off > 0) {
    report.Problem("    ", std::to_string(check.left_off) + " more doubts about this set",
                   check.left_off);
  }
}

void ReportImageSets(const std::string& app_path, AccessCheck& access, CheckReport& report) {
  report.Line("Image sets:");
  for (const std::string_view word : kImageFolders) {
    const std::string folder = app_path + "\\" + std::string(word);
    const Result<std::vector<FolderEntry>> entries = ListFolder(folder, "*");
    if (!entries.ok()) {
      // A missing folder, like one without sets, gives a plain line and no problem, so an
      // installation without images can still be "ready".
      report.Line("  no " + std::string(word) + " folder (" + NativePath(folder) + ")");
      continue;
    }
    bool any = false;
    for (const FolderEntry& entry : entries.value()) {
      // Only folders are sets; loose files beside them are passed over and do not count for `any`.
      if (!entry.is_folder)
        continue;
      any = true;
      ReportImageSet(app_path, std::string(word) + "/" + entry.name, access, report);
    }
    if (!any)
      report.Line("  no set in the " + std::string(word) + " folder");
  }
}

void ReportLogFolder(const std::string& app_path, AccessCheck& access, CheckReport& report) {
  const std::string folder = app_path + "\\logs";
  const std::string shown = "Log folder " + NativePath(folder);
  // Whether the folder is there is asked with the rights of the running process; whether it can be
  // written is asked next, as the service's account.
  if (!ListFolder(folder, "*").ok()) {
    report.Problem("", shown + ": missing, so the service would run without a log");
    return;
  }
  if (const int error = access.Error(folder, W_OK | X_OK, report); error != 0) {
    report.Problem("", shown + ": not writable for " + access.user() + " (" + ErrorText(error) +
                           "), so the service would run without a log");
    return;
  }
  // Existing log files have their own owner and mode, so a writable folder is not enough. A file
  // that does not exist yet is skipped, as the folder rights tested above are those needed to
  // create it. The first unwritable file ends the check of the folder.
  for (const char* name : {"Velmoran.log", "Velmoran.results.jsonl"}) {
    const std::string file = folder + "\\" + name;
    if (!CheckExists(file).ok())
      continue;
    if (const int error = access.Error(file, W_OK, report); error != 0) {
      report.Problem("", shown + ": " + name + " there is not writable for " + access.user() +
                             " (" + ErrorText(error) + ")");
      return;
    }
  }
  report.Line(shown + ": writable for " + access.user());
}

// The installed unit's settings, reported; nothing set when there is no unit or it cannot be
// read.
UnitSettings ReportUnit(const std::string& unit_path, CheckReport& report) {
  if (unit_path.empty()) {
    report.Line("Unit: none installed; the folder is checked as the account running the check");
    return {};
  }
  report.Fact("unit", unit_path);
  const Result<ReadableFile> file = ReadableFile::Open(unit_path);
  // A failed open is turned into a failed read, so the one test below handles both.
  const Result<std::string> text =
      file.ok() ? file->ReadAll(kMaxUnitBytes) : Result<std::string>(Status::Error(file.error()));
  if (!text.ok()) {
    report.Problem("",
                   "Unit " + unit_path + ": it cannot be read (" + ErrorText(text.error()) + ")");
    // The caller still counts the unit as installed: ServiceAccount then gets empty settings and
    // takes root as the user.
    return {};
  }
  const UnitSettings unit = ReadUnitSettings(text.value());
  report.Line("Unit " + unit_path + ": User=" + unit.user.value_or("(none: root)") +
              ", Group=" + unit.group.value_or("(the user's)") +
              ", APP_PATH=" + unit.app_path.value_or("(none)"));
  return unit;
}

// The account the service runs as: the unit's, or without a unit the one running the check.
// Nothing when the unit names an account this machine lacks (a problem: the service cannot
// start).
std::optional<Account> ServiceAccount(bool has_unit, const UnitSettings& unit,
                                      CheckReport& report) {
  if (!has_unit)
    return CurrentAccount();
  // systemd runs a system unit without User= as root.
  const std::string user = unit.user.value_or("root");
  AccountLookup lookup = FindAccount(user, unit.group);
  if (!lookup.account) {
    report.Problem("", "Service account: the unit runs the service as " + user + ", but " +
                           lookup.problem + ", so systemd cannot start it");
  }
  // Empty when the lookup failed. CheckInstallation then goes on with the running account, and the
  // problem already counted keeps the final status at 1.
  return std::move(lookup.account);
}

}  // namespace

int CheckInstallation(const CheckRequest& request, std::ostream& out) {
  CheckReport report(out, request.json);
  const UnitSettings unit = ReportUnit(request.unit_path, report);
  std::string app_path = request.app_path;
  // The caller's folder wins, and the unit's fills in only for an empty one. With both set and
  // different, the check goes on with the caller's and merely warns, so the findings then describe
  // a folder other than the installed service's.
  if (app_path.empty() && unit.app_path) {
    app_path = *unit.app_path;
    report.Line("APP_PATH not set: the unit's " + app_path + " is checked");
  } else if (!app_path.empty() && unit.app_path && *unit.app_path != app_path) {
    report.Warning("", "APP_PATH " + app_path + " is not the unit's " + *unit.app_path +
                           ", on which the installed service runs");
  }
  // Recorded before the early returns, so the JSON names the folder in those cases too, even when
  // it is empty.
  report.Fact("app_path", app_path);
  if (app_path.empty()) {
    report.Problem("",
                   "APP_PATH is not set, nor by an installed unit, so the service would "
                   "stay idle");
    // Finish has to run on the early returns as well: it prints the closing line or the JSON
    // object and gives the status, which is 1 after the problem above.
    return report.Finish();
  }
  if (app_path.size() > ServiceHost::kMaxAppPath) {
    report.Problem("", "APP_PATH is longer than " + std::to_string(ServiceHost::kMaxAppPath) +
                           " characters, so the service would stay idle");
    return report.Finish();
  }
  if (ListFolder(app_path, "*").ok())
    report.Line("Installation folder " + NativePath(app_path));
  else
    report.Problem("", "Installation folder " + NativePath(app_path) + ": it cannot be listed");
  std::optional<Account> account = ServiceAccount(!request.unit_path.empty(), unit, report);
  if (!account)
    account = CurrentAccount();
  report.Line("Checked as " + account->user + " (uid " + std::to_string(account->uid) + ", gid " +
              std::to_string(account->gid) + ")");
  // Set before any access is tried: if AccessCheck later falls back to the running account, the
  // JSON still names this user and the change shows only among the warnings.
  report.Fact("user", account->user);
  // Takes the account over, so `account` must not be read after this line.
  AccessCheck access(std::move(*account));

  // Read as the service reads them at start, without a log.
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  Logger no_log(*clock, "");
  std::vector<SettingSource> sources;
  const Settings settings = readXMLConfig(app_path, no_log, &sources);
  ReportSettingsFile(app_path, sources, access, report);
  ReportSettings(settings, sources, report);
  ReportPromptRounds(settings, sources, report);
  ReportStatusAddress(settings, sources, report);
  ReportMulticastInterface(settings, sources, report);
  // `true` lets the route decide when the settings name no interface, as in
  // ReportMulticastInterface. An interface that cannot be found was reported there and adds
  // nothing here.
  if (const std::optional<std::string> warning = MulticastFragmentationWarning(settings, true))
    report.Warning("", *warning);
  ReportImageSets(app_path, access, report);
  ReportLogFolder(app_path, access, report);
  return report.Finish();
}

}  // namespace velmoran
