#include "config/read_xml_config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "config/xml_parser.h"
#include "log/log_text.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmoran {

namespace {

constexpr std::string_view kTag = "readXMLConfig";
constexpr const char* kSettingDetail = "Setting";
constexpr const char* kDoneDetail =
    "************--              Load config done                       --***************";
constexpr std::string_view kSettingsFile = "\\vlm\\server\\quellon\\Velmoran.xml";

constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::max();
// A datagram buffer holds 12416 bytes, of which the 49-byte header leaves 12367 for a block.
constexpr int32_t kMaxDataBlock = 12416 - 49;

// A setting's key and the values the later code can use.
struct Key {
  std::string_view xpath;
  int32_t Settings::*field;
  int32_t min;
  int32_t max;
};

// In the order the system reads them.
constexpr std::array<Key, 17> kKeys = {{
    {"//Parallel_Transfer", &Settings::ParallelTransfer, 1, kNoLimit},
    {"//Stop_FirmwareUpdate_In_Idle", &Settings::StopFirmwareUpdateInIdle, 0, kNoLimit},
    // 0 would close every schedule in the task manager's next pass; the countdown it arms,
    // 6000 passes a minute, must fit 32 bits.
    {"//Stop_FirmwareUpdate_In_No_Response", &Settings::StopFirmwareUpdateInNoResponse, 1,
     kNoLimit / 6000},
    {"//Data_Block", &Settings::DataBlock, 1, kMaxDataBlock},
    {"//Broadcast_Delay", &Settings::BroadcastDelay, 0, kNoLimit},
    {"//Broadcast_Delay_In_Time", &Settings::BroadcastDelayInTime, 1, kNoLimit},
    {"//CompleteSend", &Settings::CompleteSend, 1, kNoLimit},
    {"//ResendSend", &Settings::ResendSend, 1, kNoLimit},
    {"//AbandonTolerance", &Settings::AbandonTolerance, 0, kNoLimit},
    {"//Not_One_Less_Trigger_Client", &Settings::NotOneLessTriggerClient, 0, kNoLimit},
    {"//InitialFile/Delay_Increase", &Settings::InitialFileDelayIncrease, 0, kNoLimit},
    {"//InitialFile/Delay_BASE", &Settings::InitialFileDelayBase, 0, kNoLimit},
    {"//InitialFile/MaximumWait", &Settings::InitialFileMaximumWait, 0, kNoLimit},
    {"//ReSending/Delay", &Settings::ReSendingDelay, 0, kNoLimit},
    {"//ReSending/Retry", &Settings::ReSendingRetry, 0, kNoLimit},
    {"//ReSending/LastWait", &Settings::ReSendingLastWait, 0, kNoLimit},
    {"//NextFile/Delay", &Settings::NextFileDelay, 0, kNoLimit},
}};

void LogSetting(Logger& logger, int line, const std::string& text) {
  logger.WriteLog(kTag, line, text, kSettingDetail);
}

// A setting that takes its built-in value because the file's could not be used: a warning for
// whoever reads the journal.
void LogFallback(Logger& logger, int line, const std::string& text) {
  logger.WriteLog(kTag, line, text, kSettingDetail, LogPriority::kWarning);
}

constexpr size_t kMaxLoggedValueChars = 64;

// An element's text as a log line quotes it: at most kMaxLoggedValueChars bytes.
std::string Shown(std::string_view text) {
  return std::string(Utf8Prefix(text, kMaxLoggedValueChars));
}

// Reads every key into `settings`; a missing or unusable value becomes the built-in one. Adds
// each key's source to `sources`.
void ReadKeys(XMLParser& parser, Logger& logger, Settings& settings,
              std::vector<SettingSource>& sources) {
  const Settings kBuiltIn = Settings::BuiltIn();
  for (const Key& key : kKeys) {
    const int32_t built_in = kBuiltIn.*key.field;
    const std::string xpath(key.xpath);
    const std::optional<int64_t> value = parser.ReadValue(key.xpath);
    if (!value.has_value()) {
      LogFallback(logger, 1066,
                  LogText("%s not found in the settings file; built-in value %d is used",
                          xpath.c_str(), built_in));
      settings.*key.field = built_in;
      sources.push_back({xpath, SettingOrigin::kMissing, ""});
    } else if (*value < key.min || *value > key.max) {
      LogFallback(logger, 1068,
                  LogText("%s value \"%s\" cannot be used; built-in value %d is used",
                          xpath.c_str(), Shown(parser.value_text()).c_str(), built_in));
      settings.*key.field = built_in;
      sources.push_back({xpath, SettingOrigin::kUnusable, parser.value_text()});
    } else {
      settings.*key.field = static_cast<int32_t>(*value);
      sources.push_back({xpath, SettingOrigin::kFile, parser.value_text()});
    }
  }
}

constexpr std::string_view kStatusAddressKey = "//Status_Address";
constexpr std::string_view kMulticastInterfaceKey = "//Multicast_Interface";

// `text` without the blanks around it.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The status service's address from its element's text: "off", or an IPv4 address with an
// optional port ("127.0.0.1:10082", "0.0.0.0"; without a port 10082). Blanks around it are
// ignored. False, `address` untouched, when the text is none of these.
bool ParseStatusAddress(std::string_view text, std::optional<Ipv4Endpoint>& address) {
  text = Trimmed(text);
  if (text == "off") {
    address.reset();
    return true;
  }
  Ipv4Endpoint endpoint{0, Settings::kDefaultStatusAddress.port};
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int32_t number = ReadDecimalInt32(port);
    if (number < 1 || number > 65535)
      return false;
    endpoint.port = static_cast<uint16_t>(number);
    text = text.substr(0, colon);
  }
  const std::optional<uint32_t> ip = ParseDottedQuad(text);
  if (!ip)
    return false;
  endpoint.address = *ip;
  address = endpoint;
  return true;
}

// Reads the optional status address into `settings`; false when the file has no such element.
// Text that is no address gets the built-in one, with a line naming the key and the text.
bool ReadStatusAddress(XMLParser& parser, Logger& logger, Settings& settings,
                       std::vector<SettingSource>& sources) {
  const std::string key(kStatusAddressKey);
  const std::optional<std::string> text = parser.ReadText(kStatusAddressKey);
  if (!text.has_value())
    return false;
  if (!ParseStatusAddress(*text, settings.StatusAddress)) {
    LogFallback(
        logger, 1068,
        LogText("%s value \"%s\" cannot be used; built-in value %s is used", key.c_str(),
                Shown(*text).c_str(), StatusAddressText(Settings::kDefaultStatusAddress).c_str()));
    sources.push_back({key, SettingOrigin::kUnusable, *text});
  } else {
    sources.push_back({key, SettingOrigin::kFile, *text});
  }
  return true;
}

// Reads the optional multicast interface into `settings`: its text without the blanks around
// it; blanks alone count as no text.
void ReadMulticastInterface(XMLParser& parser, Settings& settings,
                            std::vector<SettingSource>& sources) {
  const std::string key(kMulticastInterfaceKey);
  const std::optional<std::string> text = parser.ReadText(kMulticastInterfaceKey);
  if (!text.has_value())
    return;
  settings.MulticastInterface = std::string(Trimmed(*text));
  if (settings.MulticastInterface.empty())
    sources.push_back({key, SettingOrigin::kMissing, ""});
  else
    sources.push_back({key, SettingOrigin::kFile, *text});
}

constexpr std::string_view kExpectedClientsKey = "//InitialFile/Expected_Clients";
constexpr std::string_view kPromptKey = "//ReSending/Prompt";
constexpr std::string_view kCountStalledRoundsKey = "//ReSending/Count_Stalled_Rounds";
constexpr std::string_view kSkipSilentKey = "//ReSending/Skip_Silent";

// Reads the optional prompt-round settings into `settings`: the first task's expected clients
// (1 or more) and prompt resending ("1" on, "0" off; blanks around it ignored).
// A 0 or 1 switch: set when the file has it; any other text leaves it out, with a line.
void ReadSwitch(XMLParser& parser, Logger& logger, std::string_view xpath,
                std::optional<bool>& setting, std::vector<SettingSource>& sources) {
  const std::string key(xpath);
  const std::optional<std::string> text = parser.ReadText(xpath);
  if (!text.has_value())
    return;
  const std::string_view value = Trimmed(*text);
  if (value != "0" && value != "1") {
    LogFallback(logger, 1068,
                LogText("%s value \"%s\" cannot be used; the setting is left out", key.c_str(),
                        Shown(*text).c_str()));
    sources.push_back({key, SettingOrigin::kUnusable, *text});
    return;
  }
  setting = value == "1";
  sources.push_back({key, SettingOrigin::kFile, *text});
}

void ReadPromptSettings(XMLParser& parser, Logger& logger, Settings& settings,
                        std::vector<SettingSource>& sources) {
  const std::string expected_key(kExpectedClientsKey);
  if (const std::optional<int64_t> expected = parser.ReadValue(kExpectedClientsKey)) {
    if (*expected < 1 || *expected > kNoLimit) {
      LogFallback(logger, 1068,
                  LogText("%s value \"%s\" cannot be used; the setting is left out",
                          expected_key.c_str(), Shown(parser.value_text()).c_str()));
      sources.push_back({expected_key, SettingOrigin::kUnusable, parser.value_text()});
    } else {
      settings.InitialFileExpectedClients = static_cast<int32_t>(*expected);
      sources.push_back({expected_key, SettingOrigin::kFile, parser.value_text()});
    }
  }
  ReadSwitch(parser, logger, kPromptKey, settings.ReSendingPrompt, sources);
  ReadSwitch(parser, logger, kCountStalledRoundsKey, settings.ReSendingCountStalledRounds, sources);
  ReadSwitch(parser, logger, kSkipSilentKey, settings.ReSendingSkipSilent, sources);
}

constexpr std::string_view kPaceSmoothKey = "//Pace/Smooth";
constexpr std::string_view kPaceAdaptiveKey = "//Pace/Adaptive";

// Reads the optional pacing switches into `settings`.
void ReadPaceSettings(XMLParser& parser, Logger& logger, Settings& settings,
                      std::vector<SettingSource>& sources) {
  ReadSwitch(parser, logger, kPaceSmoothKey, settings.PaceSmooth, sources);
  ReadSwitch(parser, logger, kPaceAdaptiveKey, settings.PaceAdaptive, sources);
}

// The seventeen Setting lines, then the optional ones the file set, then the end.
void LogSettings(Logger& logger, const Settings& s, bool status_address_set) {
  LogSetting(logger, 1028, LogText("Max Transfer Task %d", s.ParallelTransfer));
  LogSetting(
      logger, 1030,
      LogText("Kill Update Firmware Schedule after idle %d minute", s.StopFirmwareUpdateInIdle));
  LogSetting(logger, 1032,
             LogText("Kill Update Firmware Schedule after no response %d minute",
                     s.StopFirmwareUpdateInNoResponse));
  LogSetting(logger, 1034, LogText("Data Block %d Byte", s.DataBlock));
  LogSetting(logger, 1036, LogText("Broadcast delay %d millisecond", s.BroadcastDelay));
  LogSetting(logger, 1038, LogText("Broadcast delay in every %d time", s.BroadcastDelayInTime));
  LogSetting(logger, 1040, LogText("Complete send time %d", s.CompleteSend));
  LogSetting(logger, 1042, LogText("Resending send time %d", s.ResendSend));
  LogSetting(logger, 1044, LogText("AbandonTolerance %d", s.AbandonTolerance));
  LogSetting(logger, 1046,
             LogText("Enter Not One Less mode if reject Client count is bigger than: %d",
                     s.NotOneLessTriggerClient));
  LogSetting(logger, 1048, LogText("First file delay base %d second", s.InitialFileDelayBase));
  LogSetting(logger, 1050,
             LogText("First file delay increase %d second", s.InitialFileDelayIncrease));
  LogSetting(logger, 1052, LogText("First file delay maximum %d second", s.InitialFileMaximumWait));
  LogSetting(logger, 1054, LogText("Resending delay %d second", s.ReSendingDelay));
  LogSetting(logger, 1056,
             LogText("Resending and last wait %.01f second", s.ReSendingLastWait / 10.0));
  LogSetting(logger, 1058, LogText("Resending maximum retry %d", s.ReSendingRetry));
  LogSetting(logger, 1060, LogText("New file delay %d second", s.NextFileDelay));
  if (status_address_set)
    LogSetting(logger, 1061, "Status address " + StatusAddressText(s.StatusAddress));
  if (!s.MulticastInterface.empty()) {
    LogSetting(logger, 1063,
               "Multicast interface " +
                   std::string(Utf8Prefix(s.MulticastInterface, kMaxLoggedValueChars)));
  }
  if (s.InitialFileExpectedClients.has_value()) {
    LogSetting(logger, 1065,
               LogText("First file expected clients %d", *s.InitialFileExpectedClients));
  }
  if (s.ReSendingPrompt.has_value())
    LogSetting(logger, 1067, *s.ReSendingPrompt ? "Prompt resending on" : "Prompt resending off");
  if (s.PaceSmooth.has_value())
    LogSetting(logger, 1073, *s.PaceSmooth ? "Smooth pacing on" : "Smooth pacing off");
  if (s.PaceAdaptive.has_value())
    LogSetting(logger, 1075, *s.PaceAdaptive ? "Adaptive pacing on" : "Adaptive pacing off");
  if (s.ReSendingCountStalledRounds.has_value()) {
    LogSetting(logger, 1081,
               *s.ReSendingCountStalledRounds ? "Count stalled resend rounds only on"
                                              : "Count stalled resend rounds only off");
  }
  if (s.ReSendingSkipSilent.has_value()) {
    LogSetting(logger, 1083,
               *s.ReSendingSkipSilent ? "Skip silent clients in prompt rounds on"
                                      : "Skip silent clients in prompt rounds off");
  }
  logger.WriteLog(kTag, 1062, "", kDoneDetail);
}

}  // namespace

std::string StatusAddressText(const std::optional<Ipv4Endpoint>& address) {
  if (!address)
    return "off";
  return DottedQuad(address->address) + ":" + std::to_string(address->port);
}

std::vector<std::pair<std::string, int32_t>> SettingValues(const Settings& settings) {
  std::vector<std::pair<std::string, int32_t>> values;
  for (const Key& key : kKeys)
    values.emplace_back(key.xpath.substr(2), settings.*key.field);
  return values;
}

std::string SettingsFilePath(std::string_view app_path) {
  // Not cut to a path buffer's size: a shortened path would name another file.
  return std::string(app_path) + std::string(kSettingsFile);
}

Settings readXMLConfig(std::string_view app_path, Logger& logger,
                       std::vector<SettingSource>* sources) {
  Settings settings;
  std::vector<SettingSource> found;
  bool status_address_set = false;
  const std::string path = SettingsFilePath(app_path);

  // Every setting built-in, with the reason.
  const auto all_built_in = [&](SettingOrigin origin, const std::string& reason) {
    settings = Settings::BuiltIn();
    found.clear();
    for (const Key& key : kKeys)
      found.push_back({std::string(key.xpath), origin, reason});
  };
  if (!CheckExists(path).ok()) {
    all_built_in(SettingOrigin::kNoFile, "");
  } else {
    XMLParser parser(logger);
    if (parser.setXMLPath(path) == 1) {
      ReadKeys(parser, logger, settings, found);
      status_address_set = ReadStatusAddress(parser, logger, settings, found);
      ReadMulticastInterface(parser, settings, found);
      ReadPromptSettings(parser, logger, settings, found);
      ReadPaceSettings(parser, logger, settings, found);
    } else {
      LogFallback(logger, 1064,
                  "Settings file could not be loaded; all settings take their built-in values");
      all_built_in(SettingOrigin::kUnloadable, parser.load_failure());
    }
  }
  LogSettings(logger, settings, status_address_set);
  if (sources != nullptr)
    *sources = std::move(found);
  return settings;
}

}  // namespace velmoran
