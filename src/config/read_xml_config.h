#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "log/logger.h"

namespace velmoran {

// Where a setting's value in force came from.
enum class SettingOrigin {
  kFile,        // the settings file's value
  kNoFile,      // built-in: there is no settings file
  kUnloadable,  // built-in: the settings file could not be loaded
  kMissing,     // built-in: the file has no such element, or it has no text
  kUnusable,    // built-in: the file's value cannot be used
};

// One setting's origin: its key as the file names it ("//Data_Block"); for kFile and kUnusable
// the element's text as written, for kUnloadable why the file could not be loaded.
struct SettingSource {
  std::string key;
  SettingOrigin origin = SettingOrigin::kFile;
  std::string text;

  bool operator==(const SettingSource&) const = default;
};

// The settings file of the installation folder `app_path`:
// "<app_path>\vlm\server\quellon\Velmoran.xml".
std::string SettingsFilePath(std::string_view app_path);

// Reads the settings from the settings file of `app_path` and logs the values in force:
// seventeen "Setting" lines, the status address's line when the file has its element
// (//Status_Address: "address:port", an address alone, or "off"), the multicast interface's
// line when the file names one (//Multicast_Interface), the prompt rounds' lines when the file
// has their elements (//InitialFile/Expected_Clients, 1 or more; //ReSending/Prompt, 1 or 0),
// and "Load config done".
//
// - No settings file: every setting takes its built-in value, silently.
// - A file that cannot be loaded: the parser's lines, one line saying so, built-in values.
// - A key the file lacks, or whose element has no text: that setting's built-in value, with a
//   line naming the key.
// - A value the later code cannot use (a DataBlock outside 1..12367, a pass count, datagram
//   count, task limit or no-response time below 1, any other negative wait, delay, count or
//   tolerance, any value beyond 32 bits): that setting's built-in value, with a line naming the key
//   and quoting the element's text ("//Parallel_Transfer value "two" cannot be used; built-in value
//   2 is used"). An optional prompt-round value it cannot use leaves that setting out, with a
//   line saying so.
// The fallback lines come before the Setting lines, in the order the keys are read.
//
// Called once, at start-up, before any thread that reads the settings starts. When `sources` is
// given, it receives one entry per setting, in the order the keys are read: the seventeen, then
// //Status_Address, //Multicast_Interface and the prompt rounds' keys when the file has them.
Settings readXMLConfig(std::string_view app_path, Logger& logger,
                       std::vector<SettingSource>* sources = nullptr);

// The seventeen settings by their keys (the element paths, without the leading "//"), in the
// order they are read.
std::vector<std::pair<std::string, int32_t>> SettingValues(const Settings& settings);

// The status address as the settings file writes it ("127.0.0.1:10082"), or "off".
std::string StatusAddressText(const std::optional<Ipv4Endpoint>& address);

}  // namespace velmoran
