/*
 * Turns the program's arguments into a filled ClientOptions, a request for help, or a usage error
 * with its message. One table maps each option that takes a value to the words that describe a
 * good value and to a function that checks and stores it, so the parsing loop treats them alike.
 * Flags without a value and the PATH are handled in the loop itself. Conditions on the whole line,
 * a server and exactly one PATH, are checked after the loop, so arguments may come in any order.
 * Nothing here touches the network or the disk.
 */
#include "client_options.h"

#include <charconv>
#include <functional>
#include <optional>

#include "platform/socket.h"
#include "set_walk.h"

namespace velmoran::client {

namespace {

// Takes a whole decimal number within [min, max], both ends included, or gives nothing. Callers
// rely on the range to make later casts and multiplications fit.
std::optional<int> ParseCount(std::string_view text, int min, int max) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check refuses trailing text:
  // "12x" parses as 12 but leaves end on the x. Empty text and a number too large for int come
  // back as an error, and leading spaces or a plus sign are not accepted.
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// A decimal number within [min, max].
std::optional<double> ParseNumber(std::string_view text, double min, double max) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range test is written as a negation because from_chars also reads "nan": each comparison
  // with NaN is false, so the negated form refuses it, while value < min || value > max would let
  // it through. "inf" fails against max.
  if (error != std::errc() || end != text.data() + text.size() || !(value >= min && value <= max))
    return std::nullopt;
  return value;
}

// An option that takes a value: its name, what the value must be, and how it is stored.
struct ValueOption {
  // Includes the leading dashes, as it is compared with the argument's text up to any equals sign.
  std::string_view name;
  // Completes the sentence "NAME needs ..." in usage errors, so it has to agree with the range
  // that store checks.
  std::string_view expected;
  // Returns false when the value is refused. By then the field may already hold a fallback such as
  // 0, so the options must be dropped on false, as ParseCommandLine does.
  std::function<bool(ClientOptions&, std::string_view)> store;
};

const std::vector<ValueOption>& ValueOptions() {
  // Built on the first call and kept for the life of the program, so pointers to its entries stay
  // valid.
  static const std::vector<ValueOption> kOptions = {
      {"--server", "an IPv4 address",
       [](ClientOptions& o, std::string_view v) {
         const auto address = ParseDottedQuad(v);
         o.server = address.value_or(0);
         // The address 0 is refused as well as text that does not parse, so a stored server
         // address is never 0.
         return address.has_value() && *address != 0;
       }},
      {"--port", "a port number 1..65535",
       [](ClientOptions& o, std::string_view v) {
         const auto port = ParseCount(v, 1, 65535);
         // The cast cannot cut anything off, since ParseCount has already limited the number to
         // 65535.
         o.port = static_cast<uint16_t>(port.value_or(0));
         return port.has_value();
       }},
      {"--interface", "a local IPv4 address",
       [](ClientOptions& o, std::string_view v) {
         const auto address = ParseDottedQuad(v);
         o.interface = address.value_or(0);
         // 0 in this field means that the option was not given, and RunClient then looks up the
         // local address towards the server. An explicit 0 would be indistinguishable from that,
         // so it is refused.
         return address.has_value() && *address != 0;
       }},
      {"--data-source", "an IPv4 address",
       [](ClientOptions& o, std::string_view v) {
         const auto address = ParseDottedQuad(v);
         o.data_source = address.value_or(0);
         // Here 0 stands for no second source address, so it cannot be given as one.
         return address.has_value() && *address != 0;
       }},
      {"--output", "a folder",
       [](ClientOptions& o, std::string_view v) {
         o.output = v;
         // An empty value can come from "--output=" or from an empty argument.
         return !v.empty();
       }},
      {"--retries", "a count 0..1000",
       [](ClientOptions& o, std::string_view v) {
         const auto count = ParseCount(v, 0, 1000);
         // 0 is a valid count as well as the fallback, so only the returned flag tells the two
         // apart.
         o.retries = count.value_or(0);
         return count.has_value();
       }},
      {"--wait", "seconds 1..86400",
       [](ClientOptions& o, std::string_view v) {
         const auto seconds = ParseCount(v, 1, 86400);
         // RunClient multiplies this by 1000 in int; the upper limit gives 86,400,000, which fits.
         o.wait_seconds = seconds.value_or(0);
         return seconds.has_value();
       }},
      {"--timeout", "seconds 1..3600",
       [](ClientOptions& o, std::string_view v) {
         const auto seconds = ParseCount(v, 1, 3600);
         o.timeout_seconds = seconds.value_or(0);
         return seconds.has_value();
       }},
      {"--from", "a file of a set (MSR.img, wes.fsa, wes.f01 ...)",
       [](ClientOptions& o, std::string_view v) {
         // Whether PATH is a set at all is not checked here, because PATH may come later on the
         // line; RunClient refuses the combination with a single file.
         o.first_index = WalkIndexOf(v);
         return o.first_index.has_value();
       }},
      {"--drop", "a percentage 0..100",
       [](ClientOptions& o, std::string_view v) {
         const auto percent = ParseNumber(v, 0, 100);
         // RunClient divides this by 100 to get a probability, 25 becoming 0.25, and the
         // distribution it feeds requires a value from 0 to 1.
         o.drop_percent = percent.value_or(0);
         return percent.has_value();
       }},
      {"--start-delay", "seconds 0..86400",
       [](ClientOptions& o, std::string_view v) {
         const auto seconds = ParseNumber(v, 0, 86400);
         // Fractions are allowed: 0.5 becomes 500 ms in RunClient. The upper limit keeps the
         // milliseconds within int.
         o.start_delay_seconds = seconds.value_or(0);
         return seconds.has_value();
       }},
      {"--progress-delay", "seconds 0..3600",
       [](ClientOptions& o, std::string_view v) {
         const auto seconds = ParseNumber(v, 0, 3600);
         o.progress_delay_seconds = seconds.value_or(0);
         return seconds.has_value();
       }},
      {"--stop-after", "a percentage above 0 and below 100",
       [](ClientOptions& o, std::string_view v) {
         const auto percent = ParseNumber(v, 0, 100);
         // ParseNumber includes both ends of its range, so 0 and 100 have to be excluded
         // separately.
         const bool part_way = percent.has_value() && *percent > 0 && *percent < 100;
         o.stop_after_percent = part_way ? percent : std::nullopt;
         return part_way;
       }},
      {"--ask-at", "a percentage above 0 and at most 100",
       [](ClientOptions& o, std::string_view v) {
         const auto percent = ParseNumber(v, 0, 100);
         // Unlike --stop-after, 100 is accepted here: it means waiting for the last block of the
         // other transfer.
         const bool usable = percent.has_value() && *percent > 0;
         o.ask_at_percent = usable ? percent : std::nullopt;
         return usable;
       }},
  };
  return kOptions;
}

}  // namespace

// The program name goes into the usage line only. The defaults and limits in the text are typed by
// hand, so a change to ClientOptions or to a range in ValueOptions has to be repeated here.
std::string HelpText(std::string_view program) {
  return "usage: " + std::string(program) +
         " --server ADDR [options] PATH\n"
         "\n"
         "Fetches image files from a Velmoran service as a thin client does: asks for each file\n"
         "over TCP, receives it from the multicast group the service names, asks again for the\n"
         "blocks it missed, and reports each completed file.\n"
         "\n"
         "PATH is an image set, such as firmware/T1, fetched file by file (MSR.img when present,\n"
         "wes.fsa, wes.f01, wes.f02 ... while they exist, or the single base.sfs or rootfs.sfs),\n"
         "or one file of a set, such as firmware/T1/wes.f01. The service cannot list a set: the\n"
         "walk ends at the first name it does not have, and its last line says which, such as\n"
         "\"firmware/T1: the set ends at wes.f02: the service has no such file (0xF0); 3 files\n"
         "fetched\".\n"
         "\n"
         "While the service gathers clients it says so (\"waiting for the transfer: the service\n"
         "gathers clients first\"): on a terminal with the time waited, redrawn on the progress\n"
         "line, otherwise once per file on the error output.\n"
         "\n"
         "options:\n"
         "  --server ADDR     the service's IPv4 address (required)\n"
         "  --port N          the service's request port (default 10081)\n"
         "  --interface ADDR  the local address to receive multicast on (default: the address\n"
         "                    that routes to the server)\n"
         "  --data-source ADDR\n"
         "                    the address the service's multicast comes from, when it is not\n"
         "                    ADDR of --server (a Multicast_Interface address of the server);\n"
         "                    datagrams are taken only from these addresses, and only when sent\n"
         "                    to the group of the file (default: the server's address alone)\n"
         "  --output DIR      the folder the files go into, under their file names (default: the\n"
         "                    current folder)\n"
         "  --old             ask as an old client (protocol byte 0, group 224.0.0.0)\n"
         "  --from FILE       with an image set, begin at its file FILE (wes.fsa, wes.f01 ...),\n"
         "                    as a client resuming an update does (default: the first file)\n"
         "  --retries N       Resend requests per file at most before it counts as failed\n"
         "                    (default 10)\n"
         "  --wait SECONDS    how long a request waits for the first datagram of its transfer:\n"
         "                    the service gathers clients first, and a task may wait its turn\n"
         "                    to send; when nothing of the file comes in that time, the file\n"
         "                    fails (default 120)\n"
         "  --timeout SECONDS how long to wait for a reply, and the silence that ends a transfer\n"
         "                    once it has begun (default 10); a request the service refuses or\n"
         "                    leaves unanswered is made twice more, a second apart; one it\n"
         "                    answers with 0xD2 (its tables are full) is made again 5 s later,\n"
         "                    up to 12 times\n"
         "  --drop PERCENT    drop that share of the received data datagrams at random, as a\n"
         "                    lossy link would (default 0)\n"
         "  --start-delay SECONDS\n"
         "                    wait that long before the first request, as a machine that boots\n"
         "                    later than the others (default 0)\n"
         "  --progress-delay SECONDS\n"
         "                    report a completed file (Progress) that much after its last\n"
         "                    block, as a thin client that writes and checks the image first\n"
         "                    (default 0)\n"
         "  --stop-after PERCENT\n"
         "                    power off part-way through the first file fetched: once that\n"
         "                    share of its blocks has arrived, stop at once, asking and\n"
         "                    reporting nothing more (exit status 3)\n"
         "  --ask-at PERCENT  before asking for the first file, listen until another client's\n"
         "                    transfer of it has sent that share of its blocks (100: its last\n"
         "                    block) or ends, then ask at once, as a client that boots at that\n"
         "                    moment; at most --wait seconds, then it asks anyway. Nothing of\n"
         "                    that transfer is kept, and its end datagrams do not end this\n"
         "                    client's own transfer before a block of it has come\n"
         "  --file            PATH is one file, also a file of no set (firmware/recovery.img)\n"
         "  --json            print one JSON object per file (path, size, sha256, group,\n"
         "                    block_size, datagrams, rejected, block0_before_others, resends,\n"
         "                    seconds, status; with --ask-at also ends_before_reply) instead of\n"
         "                    a summary line, and for a set one more at its end (set, ok, end,\n"
         "                    ended_at, files_fetched)\n"
         "  --help            print this text\n"
         "\n"
         "A datagram not from the service's address, not sent to the file's group, or at odds\n"
         "with the file's size or blocks is not taken, and counted as rejected. A not-found\n"
         "datagram during a transfer (the file was removed or changed in place) fails the file\n"
         "as unreadable, and a set's walk stops there.\n"
         "\n"
         "Exit status: 0 when every file was completed (a set: its walk reached the end of the\n"
         "set), or for --help; 1 when a file is missing, unreadable or could not be completed,\n"
         "a set's walk stopped at a failure, or the client could not start (no route to the\n"
         "server, the output folder or UDP port 10081 unusable); 2 for a usage error; 3 when the\n"
         "client powered off as --stop-after asks.\n";
}

// Reads the arguments from left to right and returns at the first bad one. A repeated option
// overwrites its earlier value, so the last one counts.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  // Help wins over anything else on the line.
  for (const std::string& arg : args) {
    // This separate pass runs before any error can be returned, so help is given even beside an
    // unknown option, or where the word stands in the place of a value.
    if (arg == "--help" || arg == "-h")
      return HelpRequested{};
  }
  ClientOptions options;
  bool server_given = false;
  // Every PATH is collected rather than refused at the second, so that the count can be judged
  // once the options are known to be good.
  std::vector<std::string> targets;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Flags are compared as a whole, so "--old=1" does not match and ends as an unknown option.
    if (arg == "--old") {
      options.old_protocol = true;
      continue;
    }
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    if (arg == "--file") {
      options.one_file = true;
      continue;
    }
    // An empty argument counts as a PATH too, while a lone "-" goes on to the option lookup.
    if (!arg.starts_with("-")) {
      targets.emplace_back(arg);
      continue;
    }
    // --name VALUE or --name=VALUE.
    const size_t equals = arg.find('=');
    // Without an equals sign, find gives npos and substr takes the whole argument. For
    // "--port=7000" the sign is at 6, so the name is "--port" and the value "7000". Only the first
    // sign splits: "--output=a=b" names the folder "a=b".
    const std::string_view name = arg.substr(0, equals);
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : ValueOptions()) {
      if (candidate.name == name)
        option = &candidate;
    }
    if (option == nullptr)
      return UsageError{"unknown option " + std::string(arg)};
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, and the increment keeps the loop from
      // reading it again. So "--drop -5" reports that -5 is not a percentage 0..100, instead of an
      // unknown option.
      value = args[++i];
    } else {
      return UsageError{std::string(name) + " needs " + std::string(option->expected)};
    }
    // Returning at once discards options, with whatever fallback store left in it.
    if (!option->store(options, value)) {
      return UsageError{std::string(name) + " needs " + std::string(option->expected) + ", not \"" +
                        std::string(value) + "\""};
    }
    // Reached only after the value was accepted.
    server_given = server_given || name == "--server";
  }
  if (!server_given)
    return UsageError{"--server ADDR is required"};
  // Comes after the server check, so a line lacking both is told about the server first.
  if (targets.size() != 1)
    return UsageError{targets.empty() ? "no PATH given" : "more than one PATH given"};
  // Kept as plain text; RunClient decides whether it names a set or a file, using one_file.
  options.target = targets.front();
  return options;
}

}  // namespace velmoran::client
